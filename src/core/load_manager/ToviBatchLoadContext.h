#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/load_manager/ToviWaitDownloadTask.h"
#include "tovi/VELKDownloadProtocol.h"

// The download ordering of one batch load: holds the batch's download start blocks until every
// registered resource has handed in its block or has been removed, then runs them all, in
// ascending priority (signed; equal priorities in ascending id order). Made with std::make_shared;
// lives as long as the batch call and every processor parameter that carries it.
class ToviBatchLoadContext {
public:
    ToviBatchLoadContext();
    // Blocks never run are dropped: their downloads never start.
    ~ToviBatchLoadContext();
    ToviBatchLoadContext(const ToviBatchLoadContext&) = delete;
    ToviBatchLoadContext& operator=(const ToviBatchLoadContext&) = delete;

    // Registers every distinct, non-empty id not registered yet.
    void addWaitDownloadTasks(const std::vector<std::string>& resIds);
    // A registered id: keeps priority and block, then starts the batch if it is ready. An id not
    // registered: runs the block at once (its download is outside the ordering).
    void addDownloadBlock(const std::string& resId, VELKDownloadPriority priority, const std::function<void()>& block);
    // Unregisters the id (and drops a block it handed in), then starts the batch if it is ready.
    void removeWaitDownloadTask(const std::string& resId);
    // Unregisters the id only when it has handed in no block yet (a finished resource whose load
    // still downloads keeps its place), then starts the batch if it is ready.
    void removeWaitDownloadTaskWithoutBlock(const std::string& resId);
    // When every registered resource has a block: empties the table and runs the blocks in order.
    // Readiness, taking and emptying are one step, so a batch's blocks run exactly once.
    void startWaitDownloadTasksIfReady();

private:
    void createWaitDownloadTasks(const std::set<std::string>& resIds);

    std::recursive_mutex mutex;
    std::map<std::string, std::shared_ptr<ToviWaitDownloadTask>> waitDownloadTasks;  // guarded by mutex
};
