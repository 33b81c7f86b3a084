#pragma once

#include <functional>
#include <string>

#include "tovi/VELKDownloadProtocol.h"

// One resource of a batch that orders its downloads: its priority and, once handed in, the block
// that starts its download. Guarded by the owning ToviBatchLoadContext's mutex.
class ToviWaitDownloadTask {
public:
    explicit ToviWaitDownloadTask(const std::string& resId);

    void setPriority(VELKDownloadPriority priority);
    VELKDownloadPriority priority() const;
    void setStartBlock(const std::function<void()>& block);
    const std::function<void()>& startBlock() const;

    const std::string resId;

private:
    VELKDownloadPriority priority_{};
    std::function<void()> startBlock_;
};
