/*
 * Stands in for the download layer and the thread pool, so that a test decides when a download
 * ends and when a queued task runs. One download double keeps every request open until the test
 * ends it, one answers inside the call itself, and one writes content to the save path from a
 * thread of its own. Shared state sits behind each object's mutex_, while hooks, callbacks and
 * queued tasks run with that mutex released, because they may call back into the same object and
 * std::mutex is not recursive.
 */
#include "support/FakeDownloadProtocols.h"

#include <algorithm>
#include <fstream>
#include <utility>

namespace tovi::test {

FakeDownloadTask::FakeDownloadTask(bool cancelResult, std::function<void()> onCancelled)
    : cancelResult_(cancelResult), onCancelled_(std::move(onCancelled)) {}

// Refused cancels are counted too, but onCancelled_ runs only for accepted ones. It runs again on
// a repeated cancel, which HoldingDownloadProtocol::ended tolerates.
bool FakeDownloadTask::cancel() {
    ++cancelCalls_;
    if (cancelResult_ && onCancelled_) onCancelled_();
    return cancelResult_;
}

// ---- HoldingDownloadProtocol -------------------------------------------------------------------

std::shared_ptr<VELKDownloadTaskProtocol> HoldingDownloadProtocol::downloadWithUrl(
    const std::string& url, const std::string& savePath, VELKDownloadPriority priority, DownloadProgress progress,
    DownloadCompletion completion) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = beforeStart_;
    }
    // Runs before the entry exists, so a hook that blocks keeps this download out of count()
    // without holding up other threads.
    if (hook) hook(url);
    std::shared_ptr<FakeDownloadTask> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t index = entries_.size();
        // The index stays valid because the lock is held until the entry is pushed and entries are
        // not removed when they end. The task captures this, so it must not be cancelled once the
        // protocol is gone. It also keeps the cancelResult_ of this moment: a later
        // setCancelResult affects only downloads started after it.
        task = std::make_shared<FakeDownloadTask>(cancelResult_, [this, index] { ended(index); });
        Entry entry;
        entry.download.url = url;
        entry.download.savePath = savePath;
        entry.download.priority = static_cast<int32_t>(priority);
        entry.download.thread = std::this_thread::get_id();
        entry.download.task = task;
        entry.progress = std::move(progress);
        entry.completion = std::move(completion);
        entries_.push_back(std::move(entry));
        ++active_;
        // A high-water mark: start, start, complete, start leaves it at 2, since active_ goes 1,
        // 2, 1, 2.
        maxActive_ = std::max(maxActive_, active_);
    }
    changed_.notify_all();
    return task;
}

void HoldingDownloadProtocol::setCancelResult(bool result) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelResult_ = result;
}

void HoldingDownloadProtocol::setBeforeStart(std::function<void(const std::string& url)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeStart_ = std::move(hook);
}

size_t HoldingDownloadProtocol::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::vector<std::string> HoldingDownloadProtocol::urls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& entry : entries_) out.push_back(entry.download.url);
    return out;
}

HoldingDownloadProtocol::Download HoldingDownloadProtocol::download(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.at(index).download;
}

// Counts downloads ever started, ended ones included, and returns false if fewer than n have
// started when the guard runs out.
bool HoldingDownloadProtocol::waitForCount(size_t n, std::chrono::milliseconds guard) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return entries_.size() >= n; });
}

void HoldingDownloadProtocol::complete(size_t index, int code, std::shared_ptr<ToviError> error) {
    DownloadCompletion completion;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_.at(index);
        // active_ drops once per download, so completing one that was already cancelled still
        // delivers the callback but leaves the count alone.
        if (!entry.download.ended) {
            entry.download.ended = true;
            --active_;
        }
        // Copied rather than moved, so a test can deliver the same completion twice.
        completion = entry.completion;
    }
    changed_.notify_all();
    if (completion) completion(code, std::move(error));
}

void HoldingDownloadProtocol::progress(size_t index, int current, int total) {
    DownloadProgress progress;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress = entries_.at(index).progress;
    }
    if (progress) progress(current, total);
}

bool HoldingDownloadProtocol::completeOldest(int code) {
    DownloadCompletion completion;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries stand in start order, so the first one not ended is the oldest. Finding and
        // marking it under one lock keeps two threads from picking the same download.
        auto it = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.download.ended; });
        if (it == entries_.end()) return false;
        it->download.ended = true;
        --active_;
        completion = it->completion;
    }
    changed_.notify_all();
    if (completion) completion(code, nullptr);
    return true;
}

int HoldingDownloadProtocol::active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

int HoldingDownloadProtocol::maxActive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxActive_;
}

// Reached through an accepted cancel. It only frees the active slot; the completion stays uncalled
// until the test calls complete() for this index.
void HoldingDownloadProtocol::ended(size_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_.at(index);
        if (entry.download.ended) return;
        entry.download.ended = true;
        --active_;
    }
    changed_.notify_all();
}

// ---- ImmediateDownloadProtocol -----------------------------------------------------------------

ImmediateDownloadProtocol::ImmediateDownloadProtocol(int code, std::shared_ptr<ToviError> error, bool returnHandle)
    : code_(code), error_(std::move(error)), returnHandle_(returnHandle) {}

// Both callbacks run on the caller's thread before the return, so the caller sees its completion
// before it has the handle, which is null when returnHandle_ is false.
std::shared_ptr<VELKDownloadTaskProtocol> ImmediateDownloadProtocol::downloadWithUrl(
    const std::string& url, const std::string&, VELKDownloadPriority, DownloadProgress progress,
    DownloadCompletion completion) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        urls_.push_back(url);
    }
    if (progress) progress(1, 1);
    if (completion) completion(code_, error_);
    if (!returnHandle_) return nullptr;
    return std::make_shared<FakeDownloadTask>(true, nullptr);
}

std::vector<std::string> ImmediateDownloadProtocol::urls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return urls_;
}

// ---- ServingDownloadProtocol -------------------------------------------------------------------

ServingDownloadProtocol::~ServingDownloadProtocol() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    // A std::thread destroyed while joinable terminates the process, so each is joined or
    // detached. A thread cannot join itself, hence the check for a last reference dropped inside a
    // completion.
    for (std::thread& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // released from its own completion; it only returns from here on
        } else {
            thread.join();
        }
    }
}

void ServingDownloadProtocol::serve(const std::string& url, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_[url] = content;
}

std::shared_ptr<VELKDownloadTaskProtocol> ServingDownloadProtocol::downloadWithUrl(
    const std::string& url, const std::string& savePath, VELKDownloadPriority, DownloadProgress progress,
    DownloadCompletion completion) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = contents_.find(url);
    const bool known = found != contents_.end();
    const std::string content = known ? found->second : std::string();
    // Captures values only, never this, so a detached thread can finish after the protocol is
    // destroyed, and a later serve() does not alter a download under way.
    threads_.emplace_back([known, content, savePath, progress, completion] {
        if (!known) {
            auto error = std::make_shared<ToviError>(kToviDownloaderErrorDomain, 1001,
                                                     ToviError::UserInfo{{kToviLocalizedDescriptionKey, "not served"}});
            if (completion) completion(404, error);
            return;
        }
        // Five bytes go out as 2 and then 3, with progress (2, 5) and then (5, 5).
        const size_t half = content.size() / 2;
        const int total = static_cast<int>(content.size());
        {
            std::ofstream out(savePath, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(half));
            // Puts the first half in the file before progress reports it, so a callback can look
            // at a partly written download.
            out.flush();
            if (progress) progress(static_cast<int>(half), total);
            out.write(content.data() + half, static_cast<std::streamsize>(content.size() - half));
        }
        // The stream has closed with its scope, so the last progress and the completion come after
        // the whole file is written.
        if (progress) progress(total, total);
        if (completion) completion(200, nullptr);
    });
    // Cancelling this handle returns true but does not stop the thread; the completion still
    // comes.
    return std::make_shared<FakeDownloadTask>(true, nullptr);
}

// ---- CountingThreadPool ------------------------------------------------------------------------

void CountingThreadPool::dispatchTask(const std::function<void()>& task) { record(Operation::Default, task); }
void CountingThreadPool::dispatchNetworkTask(const std::function<void()>& task) { record(Operation::Network, task); }
void CountingThreadPool::dispatchFileTask(const std::function<void()>& task) { record(Operation::File, task); }

// Counted as a call but not recorded as an operation, and the queue is kept: two dispatches and a
// shutdown give calls() 3, two operations, and two tasks still to run.
void CountingThreadPool::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
}

std::vector<CountingThreadPool::Operation> CountingThreadPool::operations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return operations_;
}

int CountingThreadPool::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Runs tasks on the calling thread in dispatch order, including those queued meanwhile: if A
// queues B, one call runs both and returns 2. A task that always queues itself again would keep it
// from returning.
size_t CountingThreadPool::runQueued() {
    size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queued_.empty()) return ran;
            task = std::move(queued_.front());
            queued_.pop_front();
        }
        task();
        ++ran;
    }
}

void CountingThreadPool::record(Operation operation, const std::function<void()>& task) {
    // Copying a std::function may allocate and run the captures' copy constructors, so that
    // happens before the lock is taken.
    std::function<void()> copy = task;
    std::lock_guard<std::mutex> lock(mutex_);
    operations_.push_back(operation);
    queued_.push_back(std::move(copy));
    ++calls_;
}

}  // namespace tovi::test
