/*
 * Collects the callbacks of the callers that share one load and hands them progress and a final
 * result. addBlocks stores callbacks in two lists, callProgressBlocks reads one, and
 * callCompletedBlocksWithConfig empties both. Each list and the download handle has its own mutex,
 * and blocks are called from local vectors after the mutex is released.
 */
#include "core/load_manager/ToviResLoadTask.h"

#include <utility>

#include "core/mediator/ToviLog.h"

ToviResLoadTask::ToviResLoadTask(const std::shared_ptr<ToviAppInfo>& appInfo_, const std::string& resId_)
    : resId(resId_), appInfo(appInfo_) {}

void ToviResLoadTask::addBlocks(ProgressBlock progress, CompletedBlock completion) {
    if (progress) {
        std::lock_guard<std::mutex> lock(progressBlocksMutex_);
        progressBlocks_.push_back(std::move(progress));
    }
    if (completion) {
        std::lock_guard<std::mutex> lock(completedBlocksMutex_);
        completedBlocks_.push_back(std::move(completion));
    }
}

void ToviResLoadTask::callProgressBlocks(float value) {
    currentProgress.store(value);
    std::vector<ProgressBlock> blocks;
    {
        // Copying under the lock lets a block call addBlocks on this task without deadlocking on
        // the non-recursive mutex; a block attached meanwhile first hears the next value.
        std::lock_guard<std::mutex> lock(progressBlocksMutex_);
        blocks = progressBlocks_;
    }
    for (const ProgressBlock& block : blocks) block(value);
}

void ToviResLoadTask::callCompletedBlocksWithConfig(const std::shared_ptr<ToviConfigItem>& item,
                                                    const std::shared_ptr<ToviError>& error) {
    // The atomic exchange picks one winner: of two threads finishing together, one reads false and
    // delivers, the other reads true and only logs.
    if (isCompleted.exchange(true)) {
        if (std::shared_ptr<ToviLogMediator> logger = ToviCenterHolder::logger()) {
            logger->log(VELKLogLevel::Info, "tovi_res_load_task", 45, "ToviResLoadTask::callCompletedBlocksWithConfig",
                        tovi::format("{} callCompletedBlocksWithConfig finished!", resId));
        }
        return;
    }
    std::vector<CompletedBlock> blocks;
    {
        std::lock_guard<std::mutex> lock(completedBlocksMutex_);
        // The swap leaves the member empty, so whatever the completion blocks captured is released
        // when this call returns rather than with the task.
        blocks.swap(completedBlocks_);
    }
    {
        // Nothing more is reported after the completion; what the progress blocks hold goes now.
        std::lock_guard<std::mutex> lock(progressBlocksMutex_);
        progressBlocks_.clear();
    }
    for (const CompletedBlock& block : blocks) block(item, error);
}

std::shared_ptr<VELKDownloadTaskProtocol> ToviResLoadTask::downloadToken() {
    std::lock_guard<std::mutex> lock(downloadTokenMutex_);
    return downloadToken_;
}

void ToviResLoadTask::setDownloadToken(const std::shared_ptr<VELKDownloadTaskProtocol>& token) {
    std::lock_guard<std::mutex> lock(downloadTokenMutex_);
    downloadToken_ = token;
}

void ToviResLoadTask::clearDownloadToken(const std::shared_ptr<VELKDownloadTaskProtocol>& token) {
    std::lock_guard<std::mutex> lock(downloadTokenMutex_);
    if (downloadToken_ == token) downloadToken_.reset();
}
