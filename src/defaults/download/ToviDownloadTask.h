#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tovi/ToviError.h"
#include "tovi/VELKDownloadProtocol.h"
#include "tovi/VELKDownloadTaskProtocol.h"

// The handle of one download of the default downloader; it also owns the download's thread.
// Made with std::make_shared only.
//
// No lock is held while the caller's progress or completion runs, so a callback may call cancel
// (of its own task or any other) and anything that cancels, on any thread.
class ToviDownloadTask : public VELKDownloadTaskProtocol, public std::enable_shared_from_this<ToviDownloadTask> {
public:
    using Progress = std::function<void(int current, int total)>;
    using Completion = std::function<void(int code, std::shared_ptr<ToviError> error)>;

    // The callbacks stop: once it has returned, the download thread begins no further progress or
    // completion call. It never waits for a callback: one that the thread had already begun when
    // cancel was called (at most one, since the thread makes one call at a time) may still be
    // running, or just entering the caller's function, when cancel returns; that call may be the
    // completion. Called from inside a callback, on the download thread, nothing follows the
    // callback. A transfer under way runs on to its end, unless a newer download of the same save
    // path stops it; one that has not opened its file yet never starts. Always true.
    bool cancel() override;

    // Starts the download thread, which holds the task until it ends; the priority is not used.
    // The download supersedes every earlier one of the same save path: they are stopped (their
    // cleanup done) before this one opens the file, and one that has not opened it yet never does.
    // Throws std::system_error when no thread can be started.
    void download(const std::string& url, const std::string& savePath, VELKDownloadPriority priority,
                  Progress progress, Completion completion);

    // Guards cancelled only; never held while a callback runs.
    std::mutex mutex;
    bool cancelled = false;

private:
    bool isCancelled();
    void run(uint64_t number, const std::string& url, const std::string& savePath, const Progress& progress,
             const Completion& completion);
};
