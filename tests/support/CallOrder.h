#pragma once

// The order in which callbacks ran, by name, whatever thread ran them. Header-only, so the groups
// that link a part alone use it too.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tovi::test {

class CallOrder {
public:
    // A callback that enters name each time it runs; the order must outlive it.
    std::function<void()> record(const std::string& name) {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(name);
        };
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;  // guarded by mutex_
};

}  // namespace tovi::test
