/*
 * Keeps the callbacks and the task of one download behind mutex_ and lets them go when the token
 * leaves Open. complete() and drop() test and change state_ in one locked step, so the first to
 * come decides the ending and the other does nothing. Both move what they release into objects
 * that outlive the lock, so destructors of captured objects do not run under it.
 */
#include "core/load_manager/ToviFileDownloadToken.h"

#include <utility>

#include "core/load_manager/ToviFileDownloader.h"

ToviFileDownloadToken::ToviFileDownloadToken(const std::string& url, const std::string& savePath, uint32_t priority,
                                             Progress progress, Completion completion,
                                             const std::weak_ptr<ToviFileDownloader>& scheduler)
    : url(url),
      savePath(savePath),
      priority(priority),
      scheduler_(scheduler),
      progress_(progress ? std::make_shared<const Progress>(std::move(progress)) : nullptr),
      completion_(std::move(completion)) {}

bool ToviFileDownloadToken::cancel() {
    std::shared_ptr<VELKDownloadTaskProtocol> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Open) return false;
        task = task_;
    }
    if (!task) return false;
    // mutex_ is free here because a protocol that completes inside this call comes back to
    // complete(), which locks it. The return value is the task's answer even when that completion
    // ended the token first.
    const bool cancelled = task->cancel();
    if (cancelled) {
        if (std::shared_ptr<ToviFileDownloader> scheduler = scheduler_.lock()) {
            scheduler->finishCancelledToken(shared_from_this());
        } else {
            // With the scheduler gone nobody delivers a completion; the token only releases what
            // it holds.
            drop();
        }
    }
    return cancelled;
}

void ToviFileDownloadToken::reportProgress(int current, int total) {
    std::shared_ptr<const Progress> progress;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Open) return;
        // The copied pointer keeps the function alive for the call below, even if the token ends
        // on another thread in between.
        progress = progress_;
    }
    if (progress) (*progress)(current, total);
}

std::shared_ptr<VELKDownloadTaskProtocol> ToviFileDownloadToken::setTask(
    const std::shared_ptr<VELKDownloadTaskProtocol>& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
        case State::Open:
            task_ = task;
            return nullptr;
        case State::Dropped:
            return task;
        // A protocol may complete before it returns its task. The download is over then, so there
        // is nothing to keep or cancel.
        case State::Completed:
            break;
    }
    return nullptr;
}

bool ToviFileDownloadToken::complete(Completion* completion) {
    std::shared_ptr<const Progress> progress;
    std::shared_ptr<VELKDownloadTaskProtocol> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Open) return false;
        state_ = State::Completed;
        *completion = std::move(completion_);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        completion_ = nullptr;
        progress = std::move(progress_);
        task = std::move(task_);
    }
    // What the callbacks hold is released here, with no lock held.
    return true;
}

std::shared_ptr<VELKDownloadTaskProtocol> ToviFileDownloadToken::drop() {
    Completion completion;
    std::shared_ptr<const Progress> progress;
    std::shared_ptr<VELKDownloadTaskProtocol> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Open) return nullptr;
        state_ = State::Dropped;
        completion = std::move(completion_);
        completion_ = nullptr;
        progress = std::move(progress_);
        task = std::move(task_);
    }
    return task;
}
