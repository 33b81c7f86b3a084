#pragma once

// Stand-ins and recorders for the configuration client's tests: a scripted transport that can hold
// a request, an environment, a log, listeners and replies that write into one shared timeline.
// Header-only: only *_test.cpp files are compiled.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dalva/DalvaService.h"
#include "dalva/ILog.h"
#include "dalva/IEnvironment.h"
#include "dalva/ITransport.h"
#include "support/ThreadWaits.h"

namespace dalva::test {

// The identity most tests use: app id "app1", target "app", the live environment.
inline DalvaConfig appConfig() {
    DalvaConfig config;
    config.appId = "app1";
    config.targetFlag = 1;
    return config;
}

inline std::vector<std::string> keysOf(const std::vector<DalvaData>& entries) {
    std::vector<std::string> keys;
    for (const DalvaData& entry : entries) keys.push_back(entry.key);
    return keys;
}

constexpr auto kHangGuard = std::chrono::seconds(60);
inline const std::string kFakeBase = "http://fake.test";

// Waits until every thread of the client has ended, so nothing more can be reported.
inline bool waitForClientThreads() { return tovi::test::clientThreadsEnded(kHangGuard); }

// Scripted answers by path (the URL after kFakeBase + "/", without the query); anything else is
// a 404. While holding, each Get waits until it is released or aborted.
class FakeTransport : public ITransport {
public:
    void answer(const std::string& path, int32_t status, std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[path] = {true, status, std::move(body), {}};
    }
    void noResponse(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[path] = TransportResponse();
    }
    void hold(bool holding) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = holding;
        }
        changed_.notify_all();
    }
    // Lets every held Get go on.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++releases_;
        }
        changed_.notify_all();
    }

    TransportResponse Get(const std::string& url) override {
        std::unique_lock<std::mutex> lock(mutex_);
        urls_.push_back(url);
        ++inside_;
        changed_.notify_all();
        if (holding_) {
            const int releases = releases_;
            changed_.wait(lock, [&] { return aborted_ || releases_ != releases; });
        }
        --inside_;
        changed_.notify_all();
        if (aborted_) return TransportResponse();
        std::string path = url.substr(0, url.find('?'));
        if (path.compare(0, kFakeBase.size() + 1, kFakeBase + "/") == 0) path = path.substr(kFakeBase.size() + 1);
        auto it = answers_.find(path);
        if (it == answers_.end()) return {true, 404, "not here", {}};
        return it->second;
    }

    void Abort() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            aborted_ = true;
            ++aborts_;
        }
        changed_.notify_all();
    }

    // Waits until n Gets have started (and, with inside, until one is under way).
    bool waitForCalls(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return urls_.size() >= n; });
    }
    bool waitUntilInside() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return inside_ > 0; });
    }
    std::vector<std::string> urls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return urls_;
    }
    size_t calls() const { return urls().size(); }
    int aborts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborts_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, TransportResponse> answers_;
    std::vector<std::string> urls_;
    bool holding_ = false;
    bool aborted_ = false;
    int releases_ = 0;
    int inside_ = 0;
    int aborts_ = 0;
};

class FakeEnvironment : public IEnvironment {
public:
    explicit FakeEnvironment(std::map<std::string, std::string> values = {}) : values_(std::move(values)) {}
    std::optional<std::string> Get(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reads_;
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    int reads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
    int reads_ = 0;
};

class RecordingLog : public ILog {
public:
    void Log(int32_t level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, text);
    }
    std::vector<std::pair<int32_t, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string all() const {
        std::string out;
        for (const auto& line : lines()) out += line.second + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int32_t, std::string>> lines_;
};

// Everything the client reports, in the order it reported it.
class Timeline {
public:
    void add(const std::string& event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    size_t count(const std::string& event) const {
        size_t n = 0;
        for (const std::string& e : events()) n += e == event ? 1 : 0;
        return n;
    }
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& condition) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return condition(events_); });
    }
    bool waitForEvent(const std::string& event) {
        return waitFor([&](const std::vector<std::string>& events) {
            for (const std::string& e : events) {
                if (e == event) return true;
            }
            return false;
        });
    }
    size_t indexOf(const std::string& event) const {
        const auto all = events();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i] == event) return i;
        }
        return all.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// What one reply got.
struct ReplyRecord {
    int calls = 0;
    int32_t code = -1;
    int32_t httpStatus = -1;
    std::vector<DalvaData> entries;
    std::thread::id thread;
};

// Replies that record into a table by name and add "reply:<name>:<code>" to the timeline.
class Replies {
public:
    explicit Replies(Timeline& timeline) : timeline_(timeline) {}

    DalvaService::Reply make(const std::string& name, std::function<void()> inside = nullptr) {
        return [this, name, inside](int32_t code, int32_t httpStatus,
                                    const std::vector<std::shared_ptr<DalvaData>>& entries) {
            if (inside) inside();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ReplyRecord& record = records_[name];
                ++record.calls;
                record.code = code;
                record.httpStatus = httpStatus;
                record.entries.clear();
                for (const auto& entry : entries) record.entries.push_back(*entry);
                record.thread = std::this_thread::get_id();
            }
            timeline_.add("reply:" + name + ":" + std::to_string(code));
        };
    }
    ReplyRecord get(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find(name);
        return it == records_.end() ? ReplyRecord() : it->second;
    }
    bool wait(const std::string& name) {
        return timeline_.waitFor([&](const std::vector<std::string>& events) {
            for (const std::string& e : events) {
                if (e.compare(0, 7 + name.size(), "reply:" + name + ":") == 0) return true;
            }
            return false;
        });
    }

private:
    Timeline& timeline_;
    mutable std::mutex mutex_;
    std::map<std::string, ReplyRecord> records_;
};

class TimelineInitListener : public ILocalDataInitListener {
public:
    TimelineInitListener(Timeline& timeline, std::string name, std::function<void()> inside = nullptr)
        : timeline_(timeline), name_(std::move(name)), inside_(std::move(inside)) {}
    void OnLocalDataInitComplete(int32_t errorCode) override {
        if (inside_) inside_();
        timeline_.add("init:" + name_ + ":" + std::to_string(errorCode));
    }

private:
    Timeline& timeline_;
    std::string name_;
    std::function<void()> inside_;
};

class TimelineChangeListener : public IDataChangeListener {
public:
    explicit TimelineChangeListener(Timeline& timeline, std::function<void(const std::string&)> inside = nullptr)
        : timeline_(timeline), inside_(std::move(inside)) {}
    void OnDataAdd(const std::string& key, const std::shared_ptr<DalvaData>& data) override {
        record("add:" + key + "=" + data->value);
    }
    void OnDataChange(const std::string& key, const std::shared_ptr<DalvaData>& oldData,
                      const std::shared_ptr<DalvaData>& newData) override {
        record("change:" + key + "=" + oldData->value + ">" + newData->value);
    }
    void OnDataDelete(const std::string& key) override { record("delete:" + key); }
    void OnBizDataUpdate(const std::string& text) override { record("biz:" + text); }

private:
    void record(const std::string& event) {
        if (inside_) inside_(event);
        timeline_.add(event);
    }
    Timeline& timeline_;
    std::function<void(const std::string&)> inside_;
};

// The events of the timeline that start with the prefix, in order.
inline std::vector<std::string> eventsStartingWith(const Timeline& timeline, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& e : timeline.events()) {
        for (const std::string& prefix : prefixes) {
            if (e.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(e);
                break;
            }
        }
    }
    return out;
}

}  // namespace dalva::test
