#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/load_manager/ToviFileDownloadToken.h"
#include "tovi/ToviError.h"
#include "tovi/ToviParam.h"
#include "tovi/VELKDownloadProtocol.h"

// The one scheduler of all file downloads: requests are queued first in, first out and started
// through the parameters' download protocol while fewer than 4 run. The priority travels unchanged
// to the protocol; the scheduler does not order by it.
//
// Promises:
//  - never more than 4 downloads run: the count check, the removal from the queue and the append to
//    the running list are one step under one lock, which guards both lists;
//  - every request ends exactly once: its completion as the protocol delivered it; (200, code 1002
//    "download cancelled") after a cancel through its token; (200, code 1003, the exception's text)
//    when the protocol throws instead of starting; or, after cancelAllDownloads or the scheduler's
//    end, no completion at all. A slot is given back in each case and the next queued download starts;
//  - no lock is held while the protocol, a task's cancel or a caller's callback runs, so a protocol
//    may complete from inside downloadWithUrl or cancel.
//
// Always owned by a shared pointer (the relays refer to it weakly).
class ToviFileDownloader : public std::enable_shared_from_this<ToviFileDownloader> {
public:
    using Progress = ToviFileDownloadToken::Progress;
    using Completion = ToviFileDownloadToken::Completion;

    static constexpr size_t kMaxRunningDownloads = 4;

    ToviFileDownloader();
    // Drops every token left, cancelling the running ones' tasks: no completion comes after this.
    ~ToviFileDownloader();

    ToviFileDownloader(const ToviFileDownloader&) = delete;
    ToviFileDownloader& operator=(const ToviFileDownloader&) = delete;

    // Once, before the first download; the protocol is read from its mediator centre at each start.
    void setParam(const std::shared_ptr<ToviParam>& param);

    // Queues the request and starts what may start. The token returned may be queued, running or
    // (when the protocol completed at once) already ended.
    std::shared_ptr<ToviFileDownloadToken> downloadWithUrl(const std::string& url, const std::string& savePath,
                                                           VELKDownloadPriority priority, Progress progress,
                                                           Completion completion);

    // Empties both lists: the running downloads' tasks are cancelled, the queued ones never start,
    // and none of their completions is delivered afterwards.
    void cancelAllDownloads();

private:
    friend class ToviFileDownloadToken;

    // Starts queued downloads while slots are free. A start whose completion comes at once re-enters
    // here on the same thread; that inner call leaves the work to the outer loop, so a long queue of
    // downloads that all end at once does not deepen the stack.
    void scheduleNextDownload();
    // Under the lock: moves the next queued token to the running list when a slot is free.
    std::shared_ptr<ToviFileDownloadToken> takeNextToStart();
    void downloadWithToken(const std::shared_ptr<ToviFileDownloadToken>& token);
    // The protocol's completion (or a failed start): ends the token, frees its slot, delivers the
    // completion on this thread, then starts the next download. Nothing when the token had ended.
    void finishToken(const std::shared_ptr<ToviFileDownloadToken>& token, int code,
                     const std::shared_ptr<ToviError>& error);
    // A cancel through the token took effect: ends it, frees the slot, and delivers the cancelled
    // completion and the next start on a thread of their own.
    void finishCancelledToken(const std::shared_ptr<ToviFileDownloadToken>& token);
    void removeRunning(const std::shared_ptr<ToviFileDownloadToken>& token);

    std::mutex mutex_;
    std::shared_ptr<ToviParam> param_;                                 // guarded by mutex_
    std::vector<std::shared_ptr<ToviFileDownloadToken>> runningTokens_;  // guarded by mutex_
    std::deque<std::shared_ptr<ToviFileDownloadToken>> pendingTokens_;   // guarded by mutex_
};
