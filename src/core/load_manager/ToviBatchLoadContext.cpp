/*
 * Holds back the downloads of a batch until no waiting id lacks a start block, then starts them in
 * ascending order of their priority value. Ids are registered first through addWaitDownloadTasks;
 * after that each one either gets its block from addDownloadBlock or is dropped by a remove
 * method. Both kinds of change lead to startWaitDownloadTasksIfReady, which empties the waiting
 * map under the mutex and runs the blocks outside it.
 */
#include "core/load_manager/ToviBatchLoadContext.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/mediator/ToviLog.h"

ToviBatchLoadContext::ToviBatchLoadContext() = default;

ToviBatchLoadContext::~ToviBatchLoadContext() = default;

void ToviBatchLoadContext::addWaitDownloadTasks(const std::vector<std::string>& resIds) {
    if (resIds.empty()) {
        return;
    }
    const std::set<std::string> distinct(resIds.begin(), resIds.end());
    std::lock_guard<std::recursive_mutex> lock(mutex);
    createWaitDownloadTasks(distinct);
}

void ToviBatchLoadContext::createWaitDownloadTasks(const std::set<std::string>& resIds) {
    for (const std::string& resId : resIds) {
        // An id that is already waiting keeps its task, so registering it again does not lose a
        // block it has been given.
        if (resId.empty() || waitDownloadTasks.count(resId) != 0) {
            continue;
        }
        waitDownloadTasks.emplace(resId, std::make_shared<ToviWaitDownloadTask>(resId));
    }
}

void ToviBatchLoadContext::addDownloadBlock(const std::string& resId, VELKDownloadPriority priority,
                                            const std::function<void()>& block) {
    bool registered = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto it = waitDownloadTasks.find(resId);
        if (it != waitDownloadTasks.end()) {
            registered = true;
            it->second->setPriority(priority);
            it->second->setStartBlock(block);
        }
    }
    if (registered) {
        startWaitDownloadTasksIfReady();
    } else if (block) {
        // Outside the ordering; run after the lock is released, since the block starts a download
        // whose callbacks may come back here.
        block();
    }
}

void ToviBatchLoadContext::removeWaitDownloadTask(const std::string& resId) {
    if (resId.empty()) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Nothing was waiting under this id, so the batch is no nearer to ready and needs no
        // check. Otherwise the removal may release the rest: with a and b waiting and only a
        // holding a block, removing b starts a.
        if (waitDownloadTasks.erase(resId) == 0) {
            return;
        }
    }
    startWaitDownloadTasksIfReady();
}

void ToviBatchLoadContext::removeWaitDownloadTaskWithoutBlock(const std::string& resId) {
    if (resId.empty()) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto it = waitDownloadTasks.find(resId);
        // A task that already has its block stays and will start with the batch; only an id still
        // without one is given up.
        if (it == waitDownloadTasks.end() || it->second->startBlock()) {
            return;
        }
        waitDownloadTasks.erase(it);
    }
    startWaitDownloadTasksIfReady();
}

void ToviBatchLoadContext::startWaitDownloadTasksIfReady() {
    std::vector<std::shared_ptr<ToviWaitDownloadTask>> ready;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (waitDownloadTasks.empty()) {
            return;
        }
        for (const auto& entry : waitDownloadTasks) {
            // A single task without a block holds back the whole batch.
            if (!entry.second->startBlock()) {
                return;
            }
        }
        ready.reserve(waitDownloadTasks.size());
        for (auto& entry : waitDownloadTasks) {
            ready.push_back(std::move(entry.second));
        }
        // Clearing under the same lock claims the tasks for this call, so a concurrent call finds
        // the map empty and no block is started twice. The entries were also moved from, and a
        // later pass would dereference their null pointers.
        waitDownloadTasks.clear();
    }
    // Taken in ascending id order; the stable sort keeps that order among equal priorities.
    std::stable_sort(ready.begin(), ready.end(),
                     [](const std::shared_ptr<ToviWaitDownloadTask>& left, const std::shared_ptr<ToviWaitDownloadTask>& right) {
                         // The lower number goes first: a with 2, b with 0 and c with 2 start as
                         // b, a, c.
                         return static_cast<int32_t>(left->priority()) < static_cast<int32_t>(right->priority());
                     });
    for (const auto& task : ready) {
        // One block that throws must not keep the batch's other downloads from starting.
        try {
            // The mutex is not held here, so a block may register new ids or add blocks, even from
            // another thread it waits for.
            task->startBlock()();
        } catch (const std::exception& e) {
            TOVI_LOG(VELKLogLevel::Error, "ToviBatchLoadContext::startWaitDownloadTasksIfReady",
                     "start block of {} threw: {}", task->resId, e.what());
        } catch (...) {
            TOVI_LOG(VELKLogLevel::Error, "ToviBatchLoadContext::startWaitDownloadTasksIfReady",
                     "start block of {} threw: {}", task->resId, "unknown exception");
        }
    }
}
