/*
 * Starts downloads through ToviDownloadImpl with callbacks that store their arguments in a shared
 * DownloadRecord, and lets the test thread block until something has been recorded. The record's
 * mutex guards its fields, and one condition variable announces both progress and completion.
 * runDownload chains the steps for a single download; a test that needs several at once calls
 * startDownload and does its own waiting.
 */
#pragma once

// Runs downloads of the default downloader in tests and records everything it reports.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ThreadWaits.h"
#include "tovi/ToviDownloadImpl.h"

namespace tovi::test {

struct DownloadRecord {
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Counts calls instead of keeping a flag, so a test can notice a completion that is reported
    // twice.
    int completions = 0;
    int code = 0;
    std::shared_ptr<ToviError> error;
    std::vector<std::pair<int, int>> progress;
    std::thread::id completionThread;

    int progressCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(progress.size());
    }
    int completionCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return completions;
    }
    bool waitForCompletion(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return completions > 0; });
    }
    bool waitForProgress(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex);
        // A completion ends the wait too, so a download that fails before its first byte does not
        // cost the whole timeout. A true result therefore does not prove that progress was
        // recorded.
        return changed.wait_for(lock, timeout, [&] { return !progress.empty() || completions > 0; });
    }
};

inline std::shared_ptr<VELKDownloadTaskProtocol> startDownload(ToviDownloadImpl& downloader, const std::string& url,
                                                               const std::string& path,
                                                               const std::shared_ptr<DownloadRecord>& record) {
    // Both callbacks hold their own shared_ptr to the record, so it stays valid even if one runs
    // after the test has stopped waiting.
    return downloader.downloadWithUrl(
        url, path, VELKDownloadPriority{},
        [record](int current, int total) {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->progress.emplace_back(current, total);
            record->changed.notify_all();
        },
        [record](int code, std::shared_ptr<ToviError> error) {
            std::lock_guard<std::mutex> lock(record->mutex);
            ++record->completions;
            record->code = code;
            record->error = std::move(error);
            record->completionThread = std::this_thread::get_id();
            record->changed.notify_all();
        });
}

// Waits until every download thread has ended, so nothing more can be reported.
inline bool waitForDownloadThreads() {
    return downloadThreadsEnded(std::chrono::seconds(60));
}

// One whole download: started, completed, its thread ended.
inline std::shared_ptr<DownloadRecord> runDownload(const std::string& url, const std::string& path) {
    ToviDownloadImpl downloader;
    auto record = std::make_shared<DownloadRecord>();
    startDownload(downloader, url, path, record);
    record->waitForCompletion();
    waitForDownloadThreads();
    return record;
}

inline std::string errorText(const std::shared_ptr<ToviError>& error) {
    if (!error) return "";
    auto info = error->userInfo();
    // An error with a "message" entry, such as "no response", yields that entry; an HTTP status
    // error has no such key and yields its localized description.
    return info.count("message") ? info["message"] : error->localizedDescription();
}

}  // namespace tovi::test
