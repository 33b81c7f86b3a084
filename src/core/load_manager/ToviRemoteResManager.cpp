/*
 * Runs resource loads and lets requests with the same key share one. loadWithResId joins the task
 * found in loadTasks, or creates one and starts a processor chain for it. The chain's end leads to
 * completeLoad, which removes both entries of the key and then calls the task's completion blocks.
 * loadTasks and processorChains have a mutex each, and completeLoad never holds the two together.
 */
#include "core/load_manager/ToviRemoteResManager.h"

#include <utility>

#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/local/ToviLocalResManager.h"
#include "core/processor/ToviConfigAnalyzeProcessor.h"
#include "core/processor/ToviConfigFetchProcessor.h"
#include "core/processor/ToviResUpdateProcessor.h"
#include "core/processor/ToviReturnFetchedConfigProcessor.h"
#include "core/processor/ToviTryResDownloadProcessor.h"
#include "tovi/ToviUtil.h"

ToviRemoteResManager::ToviRemoteResManager(const std::shared_ptr<ToviParam>& param_,
                                           const std::shared_ptr<ToviAppInfo>& appInfo_,
                                           const std::shared_ptr<ToviLocalResManager>& localResManager_,
                                           const std::shared_ptr<ToviConfigFetchManager>& configFetchManager_)
    : param(param_), appInfo(appInfo_), localResManager(localResManager_), configFetchManager(configFetchManager_) {}

ToviRemoteResManager::~ToviRemoteResManager() = default;

// For resource "r1" and task "t1", Task gives "Task_r1_t1" and FetchConfig gives "FetchConfig_r1".
// The other modes all give "load_res_r1", so an Update request made during a Preload of the same
// resource joins that load.
std::string ToviRemoteResManager::loadTaskKey(const std::string& resId, const std::string& taskId, ToviLoadMode mode) {
    if (mode == ToviLoadMode::Task) return mode.description() + "_" + resId + "_" + taskId;
    // The configuration-only chain loads nothing: a load that joined it would be answered without
    // a download, so it runs under a key of its own.
    if (mode == ToviLoadMode::FetchConfig) return mode.description() + "_" + resId;
    return "load_res_" + resId;
}

std::shared_ptr<ToviProcessorChain> ToviRemoteResManager::createConfigFetchChain() {
    return std::make_shared<ToviProcessorChain>(std::vector<std::shared_ptr<ToviProcessorProtocol>>{
        std::make_shared<ToviConfigFetchProcessor>(), std::make_shared<ToviReturnFetchedConfigProcessor>()});
}

// Every load gets a new chain with new processors, so loads running side by side share no
// processor object.
std::shared_ptr<ToviProcessorChain> ToviRemoteResManager::createResLoadChain() {
    return std::make_shared<ToviProcessorChain>(std::vector<std::shared_ptr<ToviProcessorProtocol>>{
        std::make_shared<ToviConfigFetchProcessor>(), std::make_shared<ToviConfigAnalyzeProcessor>(),
        std::make_shared<ToviTryResDownloadProcessor>(), std::make_shared<ToviResUpdateProcessor>()});
}

std::shared_ptr<ToviResLoadTask> ToviRemoteResManager::loadWithResId(
    const std::string& resId, const std::string& taskId, const std::shared_ptr<ToviBatchLoadContext>& batchContext,
    ToviLoadMode mode, Progress progress, Completion completion) {
    const std::string key = loadTaskKey(resId, taskId, mode);
    bool existed = false;
    // progress is copied because a joining request needs it again below; completion is moved, as
    // the task is its only user.
    std::shared_ptr<ToviResLoadTask> task = loadTaskForKey(key, resId, progress, std::move(completion), &existed);
    if (existed) {
        // Tells the joining caller how far the load has come, without waiting for the next report.
        recursionCallbackWithTask(task, std::move(progress));
        // The download belongs to the load already running, outside this batch's ordering.
        if (batchContext) batchContext->removeWaitDownloadTask(resId);
        return task;
    }

    std::shared_ptr<ToviProcessorChain> chain =
        mode == ToviLoadMode::FetchConfig ? createConfigFetchChain() : createResLoadChain();
    {
        std::lock_guard<std::mutex> lock(processorChainsMutex);
        // Stored before the start: the map keeps the chain owned after this method returns, and a
        // completion that comes very early finds the entry to erase. Stored afterwards, a finished
        // chain could stay in the map.
        processorChains[key] = chain;
    }
    std::shared_ptr<ToviProcessorParam> processorParam = makeProcessorParam(resId, taskId, batchContext, task, mode);
    // The callback holds the manager weakly, because a strong pointer could keep it alive through
    // a chain it owns itself. The manager must be owned by a shared pointer, otherwise this one is
    // empty and completeLoad is never reached.
    std::weak_ptr<ToviRemoteResManager> weakSelf = weak_from_this();
    chain->startWithParam(
        processorParam, ToviProcessorRunMode::Async, [task](float value) { task->callProgressBlocks(value); },
        [weakSelf, key, task](bool, const std::shared_ptr<ToviError>& error,
                              const std::shared_ptr<ToviProcessorParam>& chainParam) {
            std::shared_ptr<ToviRemoteResManager> self = weakSelf.lock();
            if (!self) return;
            self->completeLoad(key, task, chainParam, error);
        });
    return task;
}

void ToviRemoteResManager::completeLoad(const std::string& key, const std::shared_ptr<ToviResLoadTask>& task,
                                        const std::shared_ptr<ToviProcessorParam>& processorParam,
                                        const std::shared_ptr<ToviError>& error) {
    {
        // Only the removals, not the completion blocks: those run host code and local file checks,
        // which must not wait for one another.
        std::lock_guard<std::mutex> completionLock(completionMutex);
        {
            std::lock_guard<std::mutex> lock(processorChainsMutex);
            // The chain goes before the task. While the task is still in loadTasks, a new request
            // joins it and stores no chain; in the opposite order this erase could hit the chain
            // of a newer load with the same key.
            processorChains.erase(key);
        }
        std::lock_guard<std::mutex> lock(loadTasksMutex);
        // From here on a new request of the key starts a new load.
        auto it = loadTasks.find(key);
        // Comparing the task leaves an entry alone that already belongs to another load.
        if (it != loadTasks.end() && it->second == task) loadTasks.erase(it);
    }
    // No mutex of the manager is held here, so a completion block may call loadWithResId for the
    // same resource and start a fresh load. Without a processorParam the blocks get a null
    // configuration.
    task->callCompletedBlocksWithConfig(processorParam ? processorParam->configItem : nullptr, error);
}

std::shared_ptr<ToviResLoadTask> ToviRemoteResManager::loadTaskForKey(const std::string& key, const std::string& resId,
                                                                      Progress progress, Completion completion,
                                                                      bool* existed) {
    std::lock_guard<std::mutex> lock(loadTasksMutex);
    // operator[] creates an empty slot for an unknown key. Of two simultaneous requests, the first
    // finds it empty and has to start the chain; the second finds the task.
    std::shared_ptr<ToviResLoadTask>& slot = loadTasks[key];
    *existed = static_cast<bool>(slot);
    if (!slot) slot = std::make_shared<ToviResLoadTask>(appInfo, resId);
    // Added under the same lock as the lookup: completeLoad needs this lock to remove the task
    // before it calls the blocks, so a joining request's completion is in place by then.
    slot->addBlocks(std::move(progress), std::move(completion));
    return slot;
}

void ToviRemoteResManager::recursionCallbackWithTask(const std::shared_ptr<ToviResLoadTask>& task, Progress progress) {
    if (!progress) return;
    if (param->callbackOnMainThread) {
        // The progress value is read when the block runs, not when it is handed over, so a delayed
        // call reports the newer state.
        ToviUtil::toviRunBlockOnMainThread([task, progress] { progress(task->currentProgress.load()); });
    } else {
        progress(task->currentProgress.load());
    }
}

std::vector<std::shared_ptr<ToviResLoadTask>> ToviRemoteResManager::loadTasksForResId(const std::string& resId) {
    std::vector<std::shared_ptr<ToviResLoadTask>> tasks;
    std::lock_guard<std::mutex> lock(loadTasksMutex);
    // The map is keyed by mode and task as well, so one resource can have several entries, such as
    // "load_res_r1" and "Task_r1_t1"; hence the scan by resId.
    for (const auto& entry : loadTasks) {
        if (entry.second->resId == resId) tasks.push_back(entry.second);
    }
    return tasks;
}

bool ToviRemoteResManager::cancelDownloadWithId(const std::string& resId) {
    // Works on a copy of the list with loadTasksMutex released, so a completion set off by a
    // cancel can enter completeLoad.
    std::vector<std::shared_ptr<ToviResLoadTask>> tasks = loadTasksForResId(resId);
    bool result = !tasks.empty();
    for (const auto& task : tasks) {
        if (!result) break;
        // A task without a download token leaves the result as it is. The first cancel that
        // returns false ends the loop and becomes the answer; with no tasks at all the answer is
        // false.
        if (std::shared_ptr<VELKDownloadTaskProtocol> token = task->downloadToken()) result = token->cancel();
    }
    return result;
}

std::shared_ptr<ToviConfigItem> ToviRemoteResManager::fetchedResConfigWithId(const std::string& resId) {
    // Starts no load; without a configFetchManager the answer is null.
    return configFetchManager ? configFetchManager->localConfigForResId(resId) : nullptr;
}

// Made only for a load that starts a chain. A joining request gets none, so the running load keeps
// the mode, taskId and batch context of the request that began it.
std::shared_ptr<ToviProcessorParam> ToviRemoteResManager::makeProcessorParam(
    const std::string& resId, const std::string& taskId, const std::shared_ptr<ToviBatchLoadContext>& batchContext,
    const std::shared_ptr<ToviResLoadTask>& task, ToviLoadMode mode) {
    auto processorParam = std::make_shared<ToviProcessorParam>();
    processorParam->param = param;
    processorParam->appInfo = appInfo;
    processorParam->localResManager = localResManager;
    processorParam->configFetchManager = configFetchManager;
    processorParam->loadMode = mode;
    processorParam->resId = resId;
    processorParam->taskId = taskId;
    processorParam->loadTask = task;
    processorParam->batchLoadContext = batchContext;
    return processorParam;
}
