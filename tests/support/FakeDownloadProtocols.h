#pragma once

// Stand-in download protocols for the file download scheduler and the steps above it, and a thread
// pool that counts its calls:
//  - HoldingDownloadProtocol keeps every download until the test completes (or cancels) it;
//  - ImmediateDownloadProtocol completes each download before downloadWithUrl returns;
//  - ServingDownloadProtocol writes known bytes into the save path on a thread of its own;
//  - CountingThreadPool counts the three dispatch operations and runs tasks when the test says so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi/ToviError.h"
#include "tovi/VELKDownloadProtocol.h"
#include "tovi/VELKThreadPoolProtocol.h"

namespace tovi::test {

using DownloadProgress = std::function<void(int current, int total)>;
using DownloadCompletion = std::function<void(int code, std::shared_ptr<ToviError> error)>;

// A download handle whose cancel answers a fixed result and counts its calls.
class FakeDownloadTask : public VELKDownloadTaskProtocol {
public:
    FakeDownloadTask(bool cancelResult, std::function<void()> onCancelled);
    bool cancel() override;
    int cancelCalls() const { return cancelCalls_.load(); }

private:
    const bool cancelResult_;
    const std::function<void()> onCancelled_;
    std::atomic<int> cancelCalls_{0};
};

class HoldingDownloadProtocol : public VELKDownloadProtocol {
public:
    struct Download {
        std::string url;
        std::string savePath;
        int32_t priority = 0;
        std::thread::id thread;  // the thread that started it
        std::shared_ptr<FakeDownloadTask> task;
        bool ended = false;  // completed by the test, or cancelled with effect
    };

    VELKNetworkStatus networkStatus() override { return static_cast<VELKNetworkStatus>(10); }
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(const std::string& url, const std::string& savePath,
                                                              VELKDownloadPriority priority, DownloadProgress progress,
                                                              DownloadCompletion completion) override;

    // What the next downloads' task handles answer to cancel (true by default).
    void setCancelResult(bool result);
    // Runs at the start of every download, before anything is recorded; it may throw.
    void setBeforeStart(std::function<void(const std::string& url)> hook);

    size_t count() const;
    std::vector<std::string> urls() const;
    Download download(size_t index) const;
    // Waits (up to the hang guard) until at least n downloads have started.
    bool waitForCount(size_t n, std::chrono::milliseconds guard = std::chrono::seconds(10)) const;

    // Calls the index-th download's callbacks, outside the protocol's lock. complete marks it ended
    // first; a second complete of the same download still calls its completion (the protocol a
    // scheduler must not trust).
    void complete(size_t index, int code, std::shared_ptr<ToviError> error = nullptr);
    void progress(size_t index, int current, int total);
    // Completes the oldest download that has not ended; false when every one has.
    bool completeOldest(int code);

    // Downloads started and not ended, and the most there ever were at once.
    int active() const;
    int maxActive() const;

private:
    struct Entry {
        Download download;
        DownloadProgress progress;
        DownloadCompletion completion;
    };
    void ended(size_t index);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Entry> entries_;  // guarded by mutex_
    bool cancelResult_ = true;   // guarded by mutex_
    std::function<void(const std::string&)> beforeStart_;  // guarded by mutex_
    int active_ = 0;             // guarded by mutex_
    int maxActive_ = 0;          // guarded by mutex_
};

class ImmediateDownloadProtocol : public VELKDownloadProtocol {
public:
    // Every download completes with (code, error) before downloadWithUrl returns, after one progress
    // report (1, 1); the handle returned is a FakeDownloadTask, or none when returnHandle is false.
    ImmediateDownloadProtocol(int code, std::shared_ptr<ToviError> error, bool returnHandle);

    VELKNetworkStatus networkStatus() override { return static_cast<VELKNetworkStatus>(10); }
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(const std::string& url, const std::string& savePath,
                                                              VELKDownloadPriority priority, DownloadProgress progress,
                                                              DownloadCompletion completion) override;
    std::vector<std::string> urls() const;

private:
    const int code_;
    const std::shared_ptr<ToviError> error_;
    const bool returnHandle_;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;  // guarded by mutex_
};

class ServingDownloadProtocol : public VELKDownloadProtocol {
public:
    // Joins the download threads (a thread that releases the last reference itself is detached; it
    // touches nothing of the protocol after that).
    ~ServingDownloadProtocol() override;

    // The bytes a URL serves; any other URL answers (404, an error in "com.tovi.error.downloader").
    void serve(const std::string& url, const std::string& content);

    VELKNetworkStatus networkStatus() override { return static_cast<VELKNetworkStatus>(10); }
    // On a thread of its own: writes the content to the save path in two halves, reporting progress
    // after each, then completes (200, no error).
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(const std::string& url, const std::string& savePath,
                                                              VELKDownloadPriority priority, DownloadProgress progress,
                                                              DownloadCompletion completion) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> contents_;  // guarded by mutex_
    std::vector<std::thread> threads_;             // guarded by mutex_
};

class CountingThreadPool final : public VELKThreadPoolProtocol {
public:
    enum class Operation { Default, Network, File };

    void dispatchTask(const std::function<void()>& task) override;
    void dispatchNetworkTask(const std::function<void()>& task) override;
    void dispatchFileTask(const std::function<void()>& task) override;
    void shutdown() override;

    // The operations used so far, in call order, and the number of every call (shutdown included).
    std::vector<Operation> operations() const;
    int calls() const;
    // Runs the queued tasks on the calling thread, first in first out, including those they queue;
    // returns how many ran.
    size_t runQueued();

private:
    void record(Operation operation, const std::function<void()>& task);

    mutable std::mutex mutex_;
    std::vector<Operation> operations_;         // guarded by mutex_
    std::deque<std::function<void()>> queued_;  // guarded by mutex_
    int calls_ = 0;                             // guarded by mutex_
};

}  // namespace tovi::test
