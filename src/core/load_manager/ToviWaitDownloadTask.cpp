/*
 * Stores values without acting on them: each setter overwrites the last value, and startBlock()
 * returns a reference that stays empty until a block is set.
 */
#include "core/load_manager/ToviWaitDownloadTask.h"

ToviWaitDownloadTask::ToviWaitDownloadTask(const std::string& resId) : resId(resId) {}

void ToviWaitDownloadTask::setPriority(VELKDownloadPriority priority) { priority_ = priority; }

VELKDownloadPriority ToviWaitDownloadTask::priority() const { return priority_; }

void ToviWaitDownloadTask::setStartBlock(const std::function<void()>& block) { startBlock_ = block; }

const std::function<void()>& ToviWaitDownloadTask::startBlock() const { return startBlock_; }
