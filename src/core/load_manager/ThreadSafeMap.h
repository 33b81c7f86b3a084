#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// An ordered map from resource id to V with its own mutex; every operation takes it, so several
// threads may record and read at once. Copies are handed out, never references into the map.
template <typename V>
class ThreadSafeMap {
public:
    // One entry when the key is non-empty and the value is present (non-zero for a number,
    // non-empty for a pointer); otherwise the map starts empty.
    explicit ThreadSafeMap(const std::string& key = std::string(), const V& value = V()) {
        if (!key.empty() && isPresent(value)) {
            map_.emplace(key, value);
        }
    }
    ThreadSafeMap(const ThreadSafeMap&) = delete;
    ThreadSafeMap& operator=(const ThreadSafeMap&) = delete;

    // Inserts the value under the key, or replaces the one there.
    void setValueForKey(const V& value, const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        map_[key] = value;
    }

    // The keys in ascending order.
    std::vector<std::string> allKeys() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> keys;
        keys.reserve(map_.size());
        for (const auto& entry : map_) {
            keys.push_back(entry.first);
        }
        return keys;
    }

    std::map<std::string, V> copyOfMap() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_;
    }

private:
    static bool isPresent(const V& value) {
        if constexpr (std::is_arithmetic_v<V>) {
            return value != V();
        } else {
            return static_cast<bool>(value);
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, V> map_;  // guarded by mutex_
};
