#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviError.h"
#include "tovi/VELKDownloadTaskProtocol.h"

// The shared load of one load-task key: every caller attached to it receives its progress and,
// exactly once, its completion. Made with std::make_shared.
class ToviResLoadTask : public std::enable_shared_from_this<ToviResLoadTask> {
public:
    using ProgressBlock = std::function<void(float progress)>;
    using CompletedBlock = std::function<void(std::shared_ptr<ToviConfigItem> item, std::shared_ptr<ToviError> error)>;

    ToviResLoadTask(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId);

    // Attaches the non-empty ones.
    void addBlocks(ProgressBlock progress, CompletedBlock completion);
    // Records the value and passes it to every attached progress block, outside any lock.
    void callProgressBlocks(float value);
    // The first call passes (item, error) to every attached completion block, outside any lock;
    // later calls deliver nothing and log "{} callCompletedBlocksWithConfig finished!".
    void callCompletedBlocksWithConfig(const std::shared_ptr<ToviConfigItem>& item,
                                       const std::shared_ptr<ToviError>& error);

    // The running download's handle, set by the download step and cleared when that download
    // completes. Guarded: the download step, its completion and a cancelling host thread meet here.
    std::shared_ptr<VELKDownloadTaskProtocol> downloadToken();
    void setDownloadToken(const std::shared_ptr<VELKDownloadTaskProtocol>& token);
    // Clears the handle only when it is still the given one, so a finished download cannot clear
    // the handle of a later one.
    void clearDownloadToken(const std::shared_ptr<VELKDownloadTaskProtocol>& token);

    const std::string resId;
    // The last value passed to callProgressBlocks; 0 at creation.
    std::atomic<float> currentProgress{0.0f};
    const std::shared_ptr<ToviAppInfo> appInfo;
    std::atomic<bool> isCompleted{false};

private:
    std::mutex downloadTokenMutex_;
    std::shared_ptr<VELKDownloadTaskProtocol> downloadToken_;  // guarded by downloadTokenMutex_
    std::mutex progressBlocksMutex_;
    std::vector<ProgressBlock> progressBlocks_;  // guarded by progressBlocksMutex_
    std::mutex completedBlocksMutex_;
    std::vector<CompletedBlock> completedBlocks_;  // guarded by completedBlocksMutex_
};
