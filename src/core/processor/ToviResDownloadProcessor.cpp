#include "core/processor/ToviResDownloadProcessor.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "core/ToviCenterHolder.h"
#include "core/load_manager/ToviBatchLoadContext.h"
#include "core/load_manager/ToviFileDownloader.h"
#include "core/load_manager/ToviResLoadTask.h"
#include "core/local/ToviLocalResRoot.h"
#include "core/mediator/ToviLog.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "core/util/WrittenFileDigests.h"
#include "tovi/ToviUtil.h"
#include "threads/LibraryThreads.h"

namespace {

using Completion = ToviProcessorProtocol::Completion;

constexpr const char* kFunction = "ToviResDownloadProcessor::downloadWithParam";
constexpr int kFailureStage = 7;

std::string descriptionOf(const std::shared_ptr<ToviError>& error) {
    return error ? error->localizedDescription() : std::string();
}

// The item's id is one path component and the path is not empty. With the built-in layout the path
// must also lie inside the app's resource root; a host's own layout puts its files where it chooses.
bool isSafeDownloadPath(const ToviProcessorParam& param, const std::string& path) {
    if (!param.configItem || path.empty()) return false;
    if (!ToviDownloadStorageMediator::isSafePathComponent(param.configItem->id)) return false;
    const std::shared_ptr<ToviMediatorCenter> center = param.param ? mediatorsOf(*param.param) : nullptr;
    if (!center || !center->downloadStorageMediator) return false;
    const std::shared_ptr<ToviDownloadStorageMediator>& storage = center->downloadStorageMediator;
    if (storage->hasInjectedDelegate()) return true;
    return ToviLocalResRoot(storage->rootDir(param.appInfo)).contains(path);
}

// Calls a step's completion at most once. When the last holder lets go without having finished (the
// scheduler dropped the download, the batch context dropped the start block), the step fails with
// 2002 and the fallback text instead, on a thread of its own: the holder may be let go inside
// another object's lock, or on the thread that shuts the library down. Holds no parameter record,
// since a start block that holds it would keep its batch context alive through the record.
class StepEnd {
public:
    StepEnd(Completion completion, std::weak_ptr<ToviResDownloadProcessor> processor, const char* fallbackText)
        : completion_(std::move(completion)), processor_(std::move(processor)), fallbackText_(fallbackText) {}

    ~StepEnd() {
        if (done_.exchange(true)) return;
        auto end = [completion = std::move(completion_), processor = processor_, text = fallbackText_] {
            std::shared_ptr<ToviResDownloadProcessor> self = processor.lock();
            if (!self) return;  // the chain went with its processors: nobody waits
            std::shared_ptr<ToviError> error = ToviResDownloadProcessor::transferError(text);
            self->reportStage(kFailureStage, error);
            if (completion) completion(false, error, self->param);
        };
        tovi::LibraryThreads::instance().startOrRunHere(tovi::LibraryThreads::Kind::Engine, std::move(end));
    }
    StepEnd(const StepEnd&) = delete;
    StepEnd& operator=(const StepEnd&) = delete;

    void finish(bool ok, const std::shared_ptr<ToviError>& error, const std::shared_ptr<ToviProcessorParam>& param) {
        if (done_.exchange(true)) return;
        Completion completion = std::move(completion_);
        if (completion) completion(ok, error, param);
    }
    // Ends without a call: the processor, and with it the chain, is gone.
    void dismiss() { done_.store(true); }

private:
    std::atomic<bool> done_{false};
    Completion completion_;
    const std::weak_ptr<ToviResDownloadProcessor> processor_;
    const char* const fallbackText_;
};

// Where the download's completion and the return of downloadWithUrl meet, in either order: a token
// is handed to the load task only while its download has not completed.
class TokenSlot {
public:
    // The completion: marks the download ended and hands back the token stored so far, if any.
    std::shared_ptr<VELKDownloadTaskProtocol> finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        return std::move(token_);
    }
    // After downloadWithUrl: keeps the token unless the download has ended; false then.
    bool store(const std::shared_ptr<VELKDownloadTaskProtocol>& token) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return false;
        token_ = token;
        return true;
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<VELKDownloadTaskProtocol> token_;  // guarded by mutex_
    bool finished_ = false;                            // guarded by mutex_
};

}  // namespace

int32_t ToviResDownloadProcessor::threadKind() { return 1; }

std::shared_ptr<ToviError> ToviResDownloadProcessor::transferError(const std::string& description) {
    return std::make_shared<ToviError>(
        kToviLocalResErrorDomain, kTransferErrorCode,
        ToviError::UserInfo{{kToviLocalizedDescriptionKey, std::string(kTransferErrorText) + description}});
}

std::shared_ptr<ToviError> ToviResDownloadProcessor::httpError(int code, const std::string& description) {
    return std::make_shared<ToviError>(
        kToviLocalResErrorDomain, kHttpErrorCode,
        ToviError::UserInfo{{kToviLocalizedDescriptionKey,
                             std::string(kHttpErrorText) + std::to_string(code) + ", " + description}});
}

void ToviResDownloadProcessor::fail(const Completion& completion, const std::shared_ptr<ToviProcessorParam>& p,
                                    const std::shared_ptr<ToviError>& error) {
    reportStage(kFailureStage, error);
    completion(false, error, p);
}

void ToviResDownloadProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode,
                                                Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    const std::string path = p->downloadFilePath.empty() ? targetFilePath(p) : p->downloadFilePath;
    if (!isSafeDownloadPath(*p, path)) {
        fail(completion, p, transferError(kUnsafePathText));
        return;
    }

    bool reuse = false;
    {
        auto fileLock = std::make_shared<MultiProcessFileOperateSynchronizer>(p->resId, path, isMultiProcess(*p));
        fileLock->lockFileOperate();
        bool isDirectory = false;
        reuse = ToviUtil::fileExistsAtPath(path, &isDirectory) &&
                ToviUtil::checkMD5ForFileStrict(path, expectedDigest(*p->configItem));
        fileLock->unlockFileOperate();
    }
    if (reuse) {
        // Released before the completion: the next step (nested here in Sync mode) locks this path.
        p->downloadFilePath = path;
        completion(true, nullptr, p);
        return;
    }
    reportStage(5, nullptr);

    if (!p->batchLoadContext) {
        downloadWithParam(p, std::move(completion));
        return;
    }
    std::weak_ptr<ToviResDownloadProcessor> weakSelf = shared_from_this();
    auto end = std::make_shared<StepEnd>(std::move(completion), weakSelf, kBatchDroppedText);
    std::function<void()> block = [weakSelf, end] {
        std::shared_ptr<ToviResDownloadProcessor> self = weakSelf.lock();
        if (!self) {
            end->dismiss();
            return;
        }
        self->downloadWithParam(self->param,
                                [end](bool ok, const std::shared_ptr<ToviError>& error,
                                      const std::shared_ptr<ToviProcessorParam>& record) {
                                    end->finish(ok, error, record);
                                });
    };
    p->batchLoadContext->addDownloadBlock(p->resId, downloadPriority(p), block);
}

void ToviResDownloadProcessor::downloadWithParam(const std::shared_ptr<ToviProcessorParam>& p, Completion completion) {
    const std::string path = targetFilePath(p);
    if (!isSafeDownloadPath(*p, path)) {
        fail(completion, p, transferError(kUnsafePathText));
        return;
    }
    std::weak_ptr<ToviResDownloadProcessor> weakSelf = shared_from_this();
    // Held for the whole download, by the download's completion; released there, or when the
    // scheduler lets the completion go without calling it.
    auto fileLock = std::make_shared<MultiProcessFileOperateSynchronizer>(p->resId, path, isMultiProcess(*p));
    fileLock->lockFileOperate();

    std::shared_ptr<ToviFileDownloader> downloader = ToviCenterHolder::fileDownloader();
    if (!downloader) {
        fileLock->unlockFileOperate();
        fail(completion, p, transferError(kShuttingDownText));
        return;
    }

    auto end = std::make_shared<StepEnd>(std::move(completion), weakSelf, kShuttingDownText);
    auto slot = std::make_shared<TokenSlot>();
    const std::shared_ptr<ToviResLoadTask> loadTask = p->loadTask;
    auto onProgress = [weakSelf](int current, int total) {
        if (std::shared_ptr<ToviResDownloadProcessor> self = weakSelf.lock()) {
            self->reportStageProgress(6, static_cast<int64_t>(current), static_cast<int64_t>(total));
        }
    };
    auto onCompletion = [weakSelf, p, end, path, fileLock, slot, loadTask](int code, std::shared_ptr<ToviError> error) {
        if (std::shared_ptr<VELKDownloadTaskProtocol> token = slot->finish()) {
            if (loadTask) loadTask->clearDownloadToken(token);
        }
        fileLock->unlockFileOperate();
        if (!error && code == 200) {
            p->downloadFilePath = path;
            end->finish(true, nullptr, p);
            return;
        }
        const std::string description = descriptionOf(error);
        std::shared_ptr<ToviError> failure = code == 200 ? transferError(description) : httpError(code, description);
        std::shared_ptr<ToviResDownloadProcessor> self = weakSelf.lock();
        if (!self) {
            end->dismiss();
            return;
        }
        self->reportStage(kFailureStage, failure);
        end->finish(false, failure, p);
    };

    // Whatever the downloader records of the path from here on is this download's.
    p->downloadMark = tovi::WrittenFileDigests::instance().mark();
    std::shared_ptr<ToviFileDownloadToken> token;
    try {
        token = downloader->downloadWithUrl(p->configItem->downloadUrl, path, downloadPriority(p), onProgress,
                                            onCompletion);
    } catch (const std::exception& e) {
        // What the scheduler passes on here comes from a completion (another download's, or ours
        // with the steps after it); this download still ends through its completion or its StepEnd.
        TOVI_LOG(VELKLogLevel::Error, kFunction, "download start passed on an exception: {}", e.what());
    } catch (...) {
        TOVI_LOG(VELKLogLevel::Error, kFunction, "download start passed on an exception: {}", "unknown exception");
    }
    if (!token || !loadTask || !slot->store(token)) return;
    loadTask->setDownloadToken(token);
    // The completion may have run between store and set; it then found the token to clear only
    // before set, so clear it once more.
    if (slot->finished()) loadTask->clearDownloadToken(token);
}
