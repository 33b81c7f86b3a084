/*
 * Moves each token from pendingTokens_ to runningTokens_, starts it through the protocol and takes
 * it out again when it ends. New requests and finished downloads both lead to
 * scheduleNextDownload, which goes on until the slots are full or the queue is empty. The token
 * itself settles races between endings: finishToken and finishCancelledToken continue only when
 * its complete() returns true, so one ending frees one slot and delivers one completion.
 */
#include "core/load_manager/ToviFileDownloader.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "core/mediator/ToviMediatorCenter.h"
#include "tovi/ToviErrorCodes.h"
#include "threads/LibraryThreads.h"

namespace {

constexpr const char* kCancelledText = "download cancelled";
constexpr const char* kUnknownExceptionText = "unknown exception";
constexpr const char* kNoProtocolText = "no download protocol";

// The scheduler whose start loop runs on this thread, if any.
thread_local const ToviFileDownloader* tlsScheduling = nullptr;

// Marks a scheduler as looping on this thread for the lifetime of the object. The previous mark is
// restored rather than cleared: if a completion run by scheduler A's loop makes scheduler B start
// downloads, the mark is A again afterwards and A's nested calls still return early.
class SchedulingScope {
public:
    explicit SchedulingScope(const ToviFileDownloader* scheduler) : previous_(tlsScheduling) {
        tlsScheduling = scheduler;
    }
    ~SchedulingScope() { tlsScheduling = previous_; }
    SchedulingScope(const SchedulingScope&) = delete;
    SchedulingScope& operator=(const SchedulingScope&) = delete;

private:
    const ToviFileDownloader* previous_;
};

std::shared_ptr<ToviError> downloaderError(int code, const std::string& text) {
    return std::make_shared<ToviError>(kToviDownloaderErrorDomain, code,
                                       ToviError::UserInfo{{kToviLocalizedDescriptionKey, text}});
}

// The download is being given up in any case; a task whose cancel throws changes nothing about that.
void cancelTask(const std::shared_ptr<VELKDownloadTaskProtocol>& task) {
    try {
        task->cancel();
    } catch (...) {
    }
}

}  // namespace

ToviFileDownloader::ToviFileDownloader() = default;

// Weak pointers to this object no longer lock at this point, so a relay arriving during the
// cancelling cannot reach finishToken.
ToviFileDownloader::~ToviFileDownloader() { cancelAllDownloads(); }

void ToviFileDownloader::setParam(const std::shared_ptr<ToviParam>& param) {
    std::lock_guard<std::mutex> lock(mutex_);
    param_ = param;
}

std::shared_ptr<ToviFileDownloadToken> ToviFileDownloader::downloadWithUrl(const std::string& url,
                                                                           const std::string& savePath,
                                                                           VELKDownloadPriority priority,
                                                                           Progress progress, Completion completion) {
    // The token keeps the priority as unsigned, and downloadWithToken casts it back through
    // int32_t. A priority of -1 is held as 4294967295 and reaches the protocol as -1 again.
    auto token = std::make_shared<ToviFileDownloadToken>(url, savePath, static_cast<uint32_t>(static_cast<int32_t>(priority)),
                                                         std::move(progress), std::move(completion),
                                                         weak_from_this());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pendingTokens_.push_back(token);
    }
    // Starts from the front of the queue, so older requests go first and this one may stay queued.
    scheduleNextDownload();
    return token;
}

void ToviFileDownloader::cancelAllDownloads() {
    std::vector<std::shared_ptr<ToviFileDownloadToken>> running;
    std::deque<std::shared_ptr<ToviFileDownloadToken>> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running.swap(runningTokens_);
        pending.swap(pendingTokens_);
    }
    // Dropped before their tasks are cancelled: a protocol that completes from inside its cancel
    // finds the token ended and delivers nothing.
    for (const auto& token : running) {
        // drop() returns null for a token whose protocol call has not yet handed back a task;
        // downloadWithToken cancels that task when setTask returns it.
        if (std::shared_ptr<VELKDownloadTaskProtocol> task = token->drop()) cancelTask(task);
    }
    // A queued token has no task yet, so the result of drop() needs no cancelling.
    for (const auto& token : pending) token->drop();
}

void ToviFileDownloader::scheduleNextDownload() {
    if (tlsScheduling == this) return;  // the loop further up this thread's stack goes on
    SchedulingScope scope(this);
    // Only the first exception is kept. It is rethrown after the loop, so a throwing completion
    // does not leave later requests waiting.
    std::exception_ptr failure;
    // With 3 running and 2 queued, where none ends at once, the first pass starts one and the
    // second finds 4 running; the last request waits for a slot.
    while (std::shared_ptr<ToviFileDownloadToken> token = takeNextToStart()) {
        try {
            downloadWithToken(token);
        } catch (...) {
            // A caller's completion threw; the queue still moves on.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Loops on different threads may call this at the same time; the lock hands each token to just one
// of them.
std::shared_ptr<ToviFileDownloadToken> ToviFileDownloader::takeNextToStart() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (runningTokens_.size() >= kMaxRunningDownloads || pendingTokens_.empty()) return nullptr;
    std::shared_ptr<ToviFileDownloadToken> token = std::move(pendingTokens_.front());
    pendingTokens_.pop_front();
    runningTokens_.push_back(token);
    return token;
}

void ToviFileDownloader::downloadWithToken(const std::shared_ptr<ToviFileDownloadToken>& token) {
    std::shared_ptr<VELKDownloadProtocol> protocol;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (param_) {
            const std::shared_ptr<ToviMediatorCenter> center = mediatorsOf(*param_);
            if (center) protocol = center->downloadProtocol;
        }
    }
    // Missing parameters or a missing mediator centre also lead here. The token is already in the
    // running list, so it has to end through finishToken to give its slot back.
    if (!protocol) {
        finishToken(token, 200, downloaderError(kToviErrorCodeDownloadNotStarted, kNoProtocolText));
        return;
    }
    std::weak_ptr<ToviFileDownloader> weakSelf = weak_from_this();
    std::weak_ptr<ToviFileDownloadToken> weakToken = token;
    auto progress = [weakToken](int current, int total) {
        if (std::shared_ptr<ToviFileDownloadToken> held = weakToken.lock()) held->reportProgress(current, total);
    };
    // The relay holds the token strongly, while progress holds it weakly. If the protocol's task
    // keeps the relay, token and task own each other until the token ends and lets go of the task.
    auto relay = [weakSelf, token](int code, std::shared_ptr<ToviError> error) {
        if (std::shared_ptr<ToviFileDownloader> self = weakSelf.lock()) self->finishToken(token, code, error);
    };
    std::shared_ptr<VELKDownloadTaskProtocol> task;
    try {
        task = protocol->downloadWithUrl(token->url, token->savePath, static_cast<VELKDownloadPriority>(static_cast<int32_t>(token->priority)),
                                         progress, relay);
    } catch (const std::exception& e) {
        // If the relay delivered a completion before the exception came out, the token has already
        // ended and this call does nothing. That includes an exception of the caller's completion
        // passing through the protocol.
        finishToken(token, 200, downloaderError(kToviErrorCodeDownloadNotStarted, e.what()));
        return;
    } catch (...) {
        finishToken(token, 200, downloaderError(kToviErrorCodeDownloadNotStarted, kUnknownExceptionText));
        return;
    }
    // Reached with a task when cancelAllDownloads dropped the token during the protocol call,
    // before there was a handle to cancel.
    if (std::shared_ptr<VELKDownloadTaskProtocol> dropped = token->setTask(task)) cancelTask(dropped);
}

void ToviFileDownloader::finishToken(const std::shared_ptr<ToviFileDownloadToken>& token, int code,
                                     const std::shared_ptr<ToviError>& error) {
    Completion completion;
    if (!token->complete(&completion)) return;  // cancelled, dropped, or completed before
    // The slot is freed before the completion runs, so a request made from inside the completion
    // can use it, after those queued earlier.
    removeRunning(token);
    std::exception_ptr failure;
    try {
        if (completion) completion(code, error);
    } catch (...) {
        // Held back until the next start has been made, so that a throwing completion does not
        // stop the queue.
        failure = std::current_exception();
    }
    completion = nullptr;  // what the caller's completion holds goes before the next download starts
    scheduleNextDownload();
    if (failure) std::rethrow_exception(failure);
}

void ToviFileDownloader::finishCancelledToken(const std::shared_ptr<ToviFileDownloadToken>& token) {
    Completion completion;
    if (!token->complete(&completion)) return;  // the protocol's own completion came first
    removeRunning(token);
    std::weak_ptr<ToviFileDownloader> weakSelf = weak_from_this();
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    // Off the canceller's thread, which may hold locks of the load that waits for this completion.
    std::function<void()> deliver = [completion = std::move(completion), weakSelf, delivered] {
        // Copies of this function share the flag through the shared pointer, so running it again,
        // or running a copy, delivers nothing more.
        if (delivered->exchange(true)) return;
        if (completion) completion(200, downloaderError(kToviErrorCodeDownloadCancelled, kCancelledText));
        // The slot has been free since removeRunning, so another thread may have filled it
        // already; this call then starts nothing.
        if (std::shared_ptr<ToviFileDownloader> self = weakSelf.lock()) self->scheduleNextDownload();
    };
    tovi::LibraryThreads::instance().startOrRunHere(tovi::LibraryThreads::Kind::Engine, std::move(deliver));
}

void ToviFileDownloader::removeRunning(const std::shared_ptr<ToviFileDownloadToken>& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(runningTokens_.begin(), runningTokens_.end(), token);
    // The token may be absent: cancelAllDownloads can have swapped the list away just before the
    // token completed.
    if (it != runningTokens_.end()) runningTokens_.erase(it);
}
