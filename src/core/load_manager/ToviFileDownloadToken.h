#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tovi/ToviError.h"
#include "tovi/VELKDownloadTaskProtocol.h"

class ToviFileDownloader;

// The handle of one download of the file download scheduler: queued, then running, then ended,
// either completed (its completion delivered, exactly once) or dropped by the scheduler (no
// completion ever). An ended token lets go of the caller's callbacks and of the protocol's task
// handle, and drops every later progress report. Made with std::make_shared by the scheduler only.
class ToviFileDownloadToken : public VELKDownloadTaskProtocol,
                              public std::enable_shared_from_this<ToviFileDownloadToken> {
public:
    using Progress = std::function<void(int current, int total)>;
    using Completion = std::function<void(int code, std::shared_ptr<ToviError> error)>;

    ToviFileDownloadToken(const std::string& url, const std::string& savePath, uint32_t priority, Progress progress,
                          Completion completion, const std::weak_ptr<ToviFileDownloader>& scheduler);

    // False while the download is queued, while the protocol has handed back no task, and once the
    // token has ended. Otherwise forwards to the protocol's task; when that cancel takes effect the
    // download's slot is given back and the caller gets one completion, (200, "download cancelled",
    // code 1002), on another thread, after which the next queued download starts. Never called with
    // a lock of the scheduler held, so a protocol may complete from inside its own cancel. A
    // protocol's callback that was already under way when its task was cancelled (the default
    // downloader never waits for one) may still come: its completion finds the token ended and is
    // dropped, and its progress is dropped by the token or, past it, by the load it reports to.
    bool cancel() override;

    const std::string url;
    const std::string savePath;
    const uint32_t priority;

private:
    friend class ToviFileDownloader;

    // Passes progress on to the caller's function unless the token has ended. A report that races
    // with the end on another thread may still arrive.
    void reportProgress(int current, int total);
    // Keeps the protocol's handle while the token is open. When the token was dropped meanwhile, the
    // handle comes back for the caller to cancel; when it completed meanwhile it is let go.
    std::shared_ptr<VELKDownloadTaskProtocol> setTask(const std::shared_ptr<VELKDownloadTaskProtocol>& task);
    // Ends the token as completed: true exactly once, and then *completion receives the caller's
    // completion. The callbacks and the task are let go.
    bool complete(Completion* completion);
    // Ends the token without a completion; returns the task to cancel (empty when there is none or
    // the token had already ended).
    std::shared_ptr<VELKDownloadTaskProtocol> drop();

    enum class State { Open, Completed, Dropped };

    const std::weak_ptr<ToviFileDownloader> scheduler_;
    std::mutex mutex_;
    std::shared_ptr<const Progress> progress_;        // guarded by mutex_
    Completion completion_;                           // guarded by mutex_
    std::shared_ptr<VELKDownloadTaskProtocol> task_;  // guarded by mutex_
    State state_ = State::Open;                       // guarded by mutex_
};
