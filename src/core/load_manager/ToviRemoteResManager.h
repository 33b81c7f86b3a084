#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/load_manager/ToviBatchLoadContext.h"
#include "core/load_manager/ToviLoadMode.h"
#include "core/load_manager/ToviResLoadTask.h"
#include "core/processor/core/ToviProcessorChain.h"
#include "core/processor/core/ToviProcessorParam.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviParam.h"

class ToviConfigFetchManager;
class ToviLocalResManager;

// The remote part of every load of one facade. Concurrent requests of one load-task key share one
// load: the first builds a processor chain and starts it on the worker pool, later ones only attach
// their callbacks to the running task. Keys: "Task_<resId>_<taskId>" in Task mode,
// "FetchConfig_<resId>" for a configuration-only fetch (which never answers a load), else
// "load_res_<resId>", so every other mode of one id shares one load. Always owned by a shared
// pointer; running chains hold it weakly, and once it is gone they end without telling anyone.
class ToviRemoteResManager : public std::enable_shared_from_this<ToviRemoteResManager> {
public:
    using Progress = std::function<void(float progress)>;
    using Completion = std::function<void(std::shared_ptr<ToviConfigItem> item, std::shared_ptr<ToviError> error)>;

    ToviRemoteResManager(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo,
                         const std::shared_ptr<ToviLocalResManager>& localResManager,
                         const std::shared_ptr<ToviConfigFetchManager>& configFetchManager);
    virtual ~ToviRemoteResManager();
    ToviRemoteResManager(const ToviRemoteResManager&) = delete;
    ToviRemoteResManager& operator=(const ToviRemoteResManager&) = delete;

    // Starts the key's load, or attaches to the running one: a joining caller gets the task's
    // current progress at once, and a batch context given with a join drops the id from its
    // ordering. The completion gets the item the chain fetched (also on failure) and its error.
    std::shared_ptr<ToviResLoadTask> loadWithResId(const std::string& resId, const std::string& taskId,
                                                   const std::shared_ptr<ToviBatchLoadContext>& batchContext,
                                                   ToviLoadMode mode, Progress progress, Completion completion);
    // Gives a joining caller the task's current progress at once.
    void recursionCallbackWithTask(const std::shared_ptr<ToviResLoadTask>& task, Progress progress);
    // Cancels the running downloads of every load of the id, in key order, until a cancel fails.
    // False without a load of the id.
    bool cancelDownloadWithId(const std::string& resId);
    // The item the configuration client holds locally, or empty.
    std::shared_ptr<ToviConfigItem> fetchedResConfigWithId(const std::string& resId);

    static std::string loadTaskKey(const std::string& resId, const std::string& taskId, ToviLoadMode mode);

protected:
    // The chains, made anew for each load: [ConfigFetch, ReturnFetchedConfig] for FetchConfig, and
    // [ConfigFetch, ConfigAnalyze, TryResDownload, ResUpdate] for every other mode. Virtual so a test
    // can run the manager over scripted steps.
    virtual std::shared_ptr<ToviProcessorChain> createConfigFetchChain();
    virtual std::shared_ptr<ToviProcessorChain> createResLoadChain();

private:
    // Finds or creates the key's task and attaches the callbacks, in one step under loadTasksMutex.
    std::shared_ptr<ToviResLoadTask> loadTaskForKey(const std::string& key, const std::string& resId,
                                                    Progress progress, Completion completion, bool* existed);
    std::vector<std::shared_ptr<ToviResLoadTask>> loadTasksForResId(const std::string& resId);
    std::shared_ptr<ToviProcessorParam> makeProcessorParam(const std::string& resId, const std::string& taskId,
                                                           const std::shared_ptr<ToviBatchLoadContext>& batchContext,
                                                           const std::shared_ptr<ToviResLoadTask>& task,
                                                           ToviLoadMode mode);
    void completeLoad(const std::string& key, const std::shared_ptr<ToviResLoadTask>& task,
                      const std::shared_ptr<ToviProcessorParam>& processorParam, const std::shared_ptr<ToviError>& error);

    const std::shared_ptr<ToviParam> param;
    const std::shared_ptr<ToviAppInfo> appInfo;
    const std::shared_ptr<ToviLocalResManager> localResManager;
    const std::shared_ptr<ToviConfigFetchManager> configFetchManager;
    std::mutex loadTasksMutex;
    std::map<std::string, std::shared_ptr<ToviResLoadTask>> loadTasks;  // guarded by loadTasksMutex
    std::mutex processorChainsMutex;
    std::map<std::string, std::shared_ptr<ToviProcessorChain>> processorChains;  // guarded by processorChainsMutex
    // Held through a whole completion step, so the completions of this manager's loads run one at a time.
    std::mutex completionMutex;
};
