#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/load_manager/ToviLoadMode.h"
#include "tovi/ToviError.h"
#include "tovi/ToviModel.h"
#include "tovi/ToviParam.h"

class ToviBatchLoadContext;
class ToviResLoader;

// Loads several resources of one facade at once and answers with one progress stream and one
// completion. Each resource is one load of the facade's ToviResLoader, handed over from a task of
// its own (std::async with std::launch::async); the calling thread waits until every resource has
// answered and then receives the completion, always through ToviUtil::toviRunBlockOnMainThread.
//
// Results: a resource's first answer counts, later ones change nothing. A resource whose task cannot
// start is a failure with kToviErrorCodeLoadNotStarted ("load could not start"). After cancelAll
// (the facade is being destroyed) a running batch stops waiting, every resource still without an
// answer fails with kToviErrorCodeFacadeDestroyed ("facade destroyed"), and the completion is still
// delivered; later batches complete at once the same way.
//
// With ToviParam::batchDownloadInOrder the batch's downloads are held in one ToviBatchLoadContext
// and start together, in priority order; a resource that ends without handing in its download is
// taken out of the context by the waiting thread (never inside a callback), so it does not hold the
// others back.
//
// Progress arrives on the single loader's threads, possibly several at once; done counts the
// resources in the error map or the model map, each once (a failure with a local model is in
// both), so it never exceeds total; overall is the mean of the per-resource values floored to
// hundredths; a progress callback that throws is passed over. The completion is the batch's last
// call: no progress comes after it, also not from the loads a cancel cut short. All the state a
// per-resource callback touches is shared by it, so a late callback touches nothing freed.
//
// No lock is held while the host's callbacks or the single loader run. A batch must not be started
// from a callback of the same facade: its answers queue behind that callback.
class ToviResBatchLoader {
public:
    using ErrorMap = std::map<std::string, std::shared_ptr<ToviError>>;
    using ModelMap = std::map<std::string, std::shared_ptr<ToviModel>>;
    using Progress = std::function<void(uint32_t done, uint32_t total, float overall)>;
    using Completion = std::function<void(bool success, ErrorMap errors, ModelMap models)>;
    // Starts a resource's task running body and returns its handle; throws std::system_error when no
    // task can start.
    using TaskStarter = std::function<std::future<void>(const std::string& resId, std::function<void()> body)>;

    ToviResBatchLoader(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviResLoader>& resLoader);
    ~ToviResBatchLoader();
    ToviResBatchLoader(const ToviResBatchLoader&) = delete;
    ToviResBatchLoader& operator=(const ToviResBatchLoader&) = delete;

    // Loads each distinct id once (empty task ids) in the mode; returns after the completion. An empty
    // list completes (true, {}, {}) at once, with no progress.
    void loadWithIds(const std::vector<std::string>& resIds, ToviLoadMode mode, Progress progress, Completion completion);
    // The same for (resource id, task id) pairs, in Task mode.
    void loadSpecificWithResAndTaskIdMap(const std::map<std::string, std::string>& resAndTaskIds, Progress progress,
                                         Completion completion);
    // The configuration items of the ids, one at a time in list order on the calling thread (a
    // repeated id is fetched again); returns after the completion. A success enters its item (even an
    // empty one) in the model map, a failure its error in the error map. No progress.
    void fetchResConfigWithIds(const std::vector<std::string>& resIds, Completion completion);

    // Ends every running batch and fetch as described above, and every later one; for the facade's
    // destruction. Never waits for a load.
    void cancelAll();

    // Each id mapped to an empty task id; repeated ids collapse.
    static std::map<std::string, std::string> taskIdMapWithResIds(const std::vector<std::string>& resIds);
    // floor(sum of the table's values / total * 100) / 100 in double precision, narrowed to float; 0
    // when total is below 1.
    static float overallProgress(const std::map<std::string, double>& table, int32_t total);

    // Hands (errors is empty, errors, models) to the completion through toviRunBlockOnMainThread,
    // whatever callbackOnMainThread says; an empty completion gets nothing. Every batch-shaped
    // answer (batch, scene, a destroyed facade's) is delivered through it.
    static void callBatchCompletedBlock(const Completion& completion, const ErrorMap& errors, const ModelMap& models);

    // For tests: how the per-resource tasks are started (std::async by default).
    void setTaskStarterForTesting(TaskStarter starter);

private:
    class Run;
    class Runs;

    void loadWithResAndTaskIdMap(std::map<std::string, std::string> resAndTaskIds, ToviLoadMode mode,
                                 Progress progress, Completion completion);
    // Waits on the calling thread until every resource has answered or the batch is cancelled,
    // taking each finished resource out of the context on the way.
    static void waitForRun(Run& run, const std::vector<std::string>& resIds,
                           const std::shared_ptr<ToviBatchLoadContext>& context);
    static void callBatchProgressBlock(const std::shared_ptr<ToviParam>& param, const Progress& progress,
                                       const std::map<std::string, double>& table, int32_t done, int32_t total);
    TaskStarter currentTaskStarter();

    const std::shared_ptr<ToviParam> param;
    const std::shared_ptr<ToviResLoader> resLoader;
    // The running batches and whether cancelAll has come; shared with every running call.
    const std::shared_ptr<Runs> runs_;
    std::mutex taskStarterMutex_;
    TaskStarter taskStarter_;  // guarded by taskStarterMutex_
};
