#include "core/load_manager/ToviResBatchLoader.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/load_manager/ThreadSafeMap.h"
#include "core/load_manager/ToviBatchLoadContext.h"
#include "core/load_manager/ToviResLoader.h"
#include "tovi/ToviErrorCodes.h"
#include "tovi/ToviUtil.h"

namespace {

std::shared_ptr<ToviError> facadeDestroyedError() {
    return ToviError::errorWithCode(kToviErrorCodeFacadeDestroyed, kToviFacadeDestroyedText);
}

std::shared_ptr<ToviError> loadNotStartedError() {
    return ToviError::errorWithCode(kToviErrorCodeLoadNotStarted, kToviLoadNotStartedText);
}

std::future<void> startWithAsync(const std::string&, std::function<void()> body) {
    return std::async(std::launch::async, std::move(body));
}

}  // namespace

// The state of one batch (or of one id of a configuration fetch), shared by the waiting call and
// every per-resource callback. Results are taken under mutex_ together with their table entries
// (the tables' own locks are taken only inside it, never the other way round), so a result counts
// once and the maps copied at the end hold every result that counted.
class ToviResBatchLoader::Run {
public:
    struct News {
        std::vector<std::string> finished;  // resources that answered since the last call
        bool allDone = false;
        bool cancelled = false;
    };

    Run(std::shared_ptr<ToviParam> param, Progress progress, uint32_t total)
        : param_(std::move(param)), progress_(std::move(progress)), total_(total) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void progressed(const std::string& resId, float value) {
        progressTable_.setValueForKey(static_cast<double>(value), resId);
        report();
    }

    // A load's answer: a non-empty error and a non-empty model are entered; then progress, then the
    // waiting call hears of it, so a resource's last progress comes before the batch completes.
    void completed(const std::string& resId, const std::shared_ptr<ToviError>& error,
                   const std::shared_ptr<ToviModel>& model) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!recorded_.insert(resId).second) {
                return;
            }
            if (error) errorTable_.setValueForKey(error, resId);
            if (model) modelTable_.setValueForKey(model, resId);
        }
        report();
        finished(resId);
    }

    // A configuration fetch's answer: a success enters its model even when empty, a failure its
    // error when there is one. No progress.
    void fetched(const std::string& resId, bool success, const std::shared_ptr<ToviError>& error,
                 const std::shared_ptr<ToviModel>& model) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!recorded_.insert(resId).second) {
                return;
            }
            if (success) {
                modelTable_.setValueForKey(model, resId);
            } else if (error) {
                errorTable_.setValueForKey(error, resId);
            }
        }
        finished(resId);
    }

    // Every resource of the list without an answer yet fails with the error; later answers count no more.
    void failMissing(const std::vector<std::string>& resIds, const std::shared_ptr<ToviError>& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& resId : resIds) {
            if (recorded_.insert(resId).second) {
                errorTable_.setValueForKey(error, resId);
            }
        }
    }

    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }

    // Blocks until a resource has answered, all have, or the run is cancelled. No time limit: every
    // load answers once, and a facade that goes away cancels.
    News waitForNews() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !news_.empty() || finished_ >= total_ || cancelled_; });
        News news;
        news.finished.swap(news_);
        news.allDone = finished_ >= total_;
        news.cancelled = cancelled_;
        return news;
    }

    // No progress reaches the host once this returns: the progress calls under way have returned,
    // and later ones (the answers of cancelled loads) are dropped. So the completion that follows is
    // the batch's last call, and the host may let its state go in it.
    void end() {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.wait(lock, [&] { return reporting_ == 0; });
    }

    ErrorMap errors() const { return errorTable_.copyOfMap(); }
    ModelMap models() const { return modelTable_.copyOfMap(); }

private:
    // The host's progress with the current tables, unless the batch has ended. One that throws is
    // passed over, so the resource still counts as finished and the batch still completes.
    void report() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended_) {
                return;
            }
            ++reporting_;
        }
        try {
            callBatchProgressBlock(param_, progress_, progressTable_.copyOfMap(), doneCount(),
                                   static_cast<int32_t>(total_));
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --reporting_;
        changed_.notify_all();
    }

    void finished(const std::string& resId) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        news_.push_back(resId);
        changed_.notify_all();
    }

    // The resources in either table, each once: a failure that hands over an older local copy is in
    // both, yet one resource done, so done never exceeds total.
    int32_t doneCount() const {
        std::vector<std::string> done = errorTable_.allKeys();
        const std::vector<std::string> models = modelTable_.allKeys();
        done.insert(done.end(), models.begin(), models.end());
        std::sort(done.begin(), done.end());
        return static_cast<int32_t>(std::unique(done.begin(), done.end()) - done.begin());
    }

    const std::shared_ptr<ToviParam> param_;
    const Progress progress_;
    const uint32_t total_;
    ThreadSafeMap<double> progressTable_{""};
    ThreadSafeMap<std::shared_ptr<ToviError>> errorTable_{""};
    ThreadSafeMap<std::shared_ptr<ToviModel>> modelTable_{""};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> recorded_;  // guarded by mutex_: resources whose answer counted
    std::vector<std::string> news_;   // guarded by mutex_
    uint32_t finished_ = 0;           // guarded by mutex_
    bool cancelled_ = false;          // guarded by mutex_
    bool ended_ = false;              // guarded by mutex_: no more progress to the host
    int reporting_ = 0;               // guarded by mutex_: progress calls under way
};

// The runs under way, and whether cancelAll has come (it stays).
class ToviResBatchLoader::Runs {
public:
    // False once cancelled: the run is not registered then.
    bool add(const std::shared_ptr<Run>& run) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_) {
            return false;
        }
        running_.push_back(run);
        return true;
    }

    void remove(const std::shared_ptr<Run>& run) {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.erase(std::remove(running_.begin(), running_.end(), run), running_.end());
    }

    void cancelAll() {
        std::vector<std::shared_ptr<Run>> running;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
            running = running_;
        }
        for (const auto& run : running) {
            run->cancel();
        }
    }

private:
    std::mutex mutex_;
    bool cancelled_ = false;                    // guarded by mutex_
    std::vector<std::shared_ptr<Run>> running_;  // guarded by mutex_
};

ToviResBatchLoader::ToviResBatchLoader(const std::shared_ptr<ToviParam>& param,
                                       const std::shared_ptr<ToviResLoader>& resLoader)
    : param(param), resLoader(resLoader), runs_(std::make_shared<Runs>()), taskStarter_(startWithAsync) {}

ToviResBatchLoader::~ToviResBatchLoader() = default;

void ToviResBatchLoader::loadWithIds(const std::vector<std::string>& resIds, ToviLoadMode mode, Progress progress,
                                     Completion completion) {
    loadWithResAndTaskIdMap(taskIdMapWithResIds(resIds), mode, std::move(progress), std::move(completion));
}

void ToviResBatchLoader::loadSpecificWithResAndTaskIdMap(const std::map<std::string, std::string>& resAndTaskIds,
                                                         Progress progress, Completion completion) {
    loadWithResAndTaskIdMap(resAndTaskIds, ToviLoadMode::Task, std::move(progress), std::move(completion));
}

void ToviResBatchLoader::loadWithResAndTaskIdMap(std::map<std::string, std::string> resAndTaskIds, ToviLoadMode mode,
                                                 Progress progress, Completion completion) {
    // Local copies: nothing below needs this object once the batch has started.
    const std::shared_ptr<ToviParam> parameters = param;
    const std::shared_ptr<ToviResLoader> loader = resLoader;
    const std::shared_ptr<Runs> runs = runs_;
    const TaskStarter startTask = currentTaskStarter();

    std::vector<std::string> resIds;
    resIds.reserve(resAndTaskIds.size());
    for (const auto& entry : resAndTaskIds) {
        resIds.push_back(entry.first);
    }
    const auto total = static_cast<uint32_t>(resIds.size());

    std::shared_ptr<ToviBatchLoadContext> context;
    if (parameters && parameters->batchDownloadInOrder && total > 0) {
        context = std::make_shared<ToviBatchLoadContext>();
        context->addWaitDownloadTasks(resIds);
    }

    auto run = std::make_shared<Run>(parameters, std::move(progress), total);
    std::vector<std::future<void>> tasks;
    if (total == 0) {
        // Nothing to wait for.
    } else if (!runs->add(run)) {
        run->failMissing(resIds, facadeDestroyedError());
    } else {
        for (const auto& entry : resAndTaskIds) {
            const std::string resId = entry.first;
            const std::string taskId = entry.second;
            auto body = [loader, run, resId, taskId, context, mode] {
                try {
                    if (!loader) {
                        throw std::logic_error("no resource loader");
                    }
                    loader->loadWithResId(
                        resId, taskId, context, mode, [run, resId](float value) { run->progressed(resId, value); },
                        [run, resId](bool, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel> model) {
                            run->completed(resId, error, model);
                        });
                } catch (...) {
                    run->completed(resId, loadNotStartedError(), nullptr);
                }
            };
            try {
                tasks.push_back(startTask(resId, std::move(body)));
            } catch (...) {
                run->completed(resId, loadNotStartedError(), nullptr);
            }
        }
        waitForRun(*run, resIds, context);
        runs->remove(run);
    }

    run->end();
    callBatchCompletedBlock(completion, run->errors(), run->models());
    // Each task ended as soon as it had handed its load over; releasing the handles waits for that.
    tasks.clear();
}

void ToviResBatchLoader::waitForRun(Run& run, const std::vector<std::string>& resIds,
                                    const std::shared_ptr<ToviBatchLoadContext>& context) {
    for (;;) {
        Run::News news = run.waitForNews();
        if (context) {
            // A resource that ended without handing in its download would hold the others back; one
            // that handed it in keeps its place (a silent refresh still downloads).
            for (const std::string& resId : news.finished) {
                context->removeWaitDownloadTaskWithoutBlock(resId);
            }
        }
        if (news.allDone) {
            return;
        }
        if (news.cancelled) {
            run.failMissing(resIds, facadeDestroyedError());
            return;
        }
    }
}

void ToviResBatchLoader::fetchResConfigWithIds(const std::vector<std::string>& resIds, Completion completion) {
    const std::shared_ptr<ToviParam> parameters = param;
    const std::shared_ptr<ToviResLoader> loader = resLoader;
    const std::shared_ptr<Runs> runs = runs_;

    ThreadSafeMap<std::shared_ptr<ToviModel>> modelTable("");
    ThreadSafeMap<std::shared_ptr<ToviError>> errorTable("");
    for (const std::string& resId : resIds) {
        auto run = std::make_shared<Run>(parameters, nullptr, 1);
        if (!runs->add(run)) {
            run->failMissing({resId}, facadeDestroyedError());
        } else {
            // No lock is held here: an empty id is answered inside this call, on this thread.
            try {
                if (!loader) {
                    throw std::logic_error("no resource loader");
                }
                loader->fetchConfigWithId(resId, [run, resId](bool success, std::shared_ptr<ToviError> error,
                                                              std::shared_ptr<ToviModel> model) {
                    run->fetched(resId, success, error, model);
                });
            } catch (...) {
                run->fetched(resId, false, loadNotStartedError(), nullptr);
            }
            waitForRun(*run, {resId}, nullptr);
            runs->remove(run);
        }
        for (const auto& entry : run->errors()) errorTable.setValueForKey(entry.second, entry.first);
        for (const auto& entry : run->models()) modelTable.setValueForKey(entry.second, entry.first);
    }
    callBatchCompletedBlock(completion, errorTable.copyOfMap(), modelTable.copyOfMap());
}

void ToviResBatchLoader::cancelAll() { runs_->cancelAll(); }

std::map<std::string, std::string> ToviResBatchLoader::taskIdMapWithResIds(const std::vector<std::string>& resIds) {
    std::map<std::string, std::string> map;
    for (const std::string& resId : resIds) {
        map[resId] = "";
    }
    return map;
}

float ToviResBatchLoader::overallProgress(const std::map<std::string, double>& table, int32_t total) {
    if (total < 1) {
        return 0.0f;
    }
    double sum = 0.0;
    for (const auto& entry : table) {
        sum += entry.second;
    }
    const double overall = std::floor(sum * (1.0 / total) * 100.0) / 100.0;
    return static_cast<float>(overall);
}

void ToviResBatchLoader::callBatchProgressBlock(const std::shared_ptr<ToviParam>& param, const Progress& progress,
                                                const std::map<std::string, double>& table, int32_t done,
                                                int32_t total) {
    if (!progress) {
        return;
    }
    const float overall = overallProgress(table, total);
    const auto doneCount = static_cast<uint32_t>(done);
    const auto totalCount = static_cast<uint32_t>(total);
    if (param && param->callbackOnMainThread) {
        ToviUtil::toviRunBlockOnMainThread([progress, doneCount, totalCount, overall] { progress(doneCount, totalCount, overall); });
    } else {
        progress(doneCount, totalCount, overall);
    }
}

void ToviResBatchLoader::callBatchCompletedBlock(const Completion& completion, const ErrorMap& errors,
                                                 const ModelMap& models) {
    if (!completion) {
        return;
    }
    ToviUtil::toviRunBlockOnMainThread([completion, errors, models] { completion(errors.empty(), errors, models); });
}

void ToviResBatchLoader::setTaskStarterForTesting(TaskStarter starter) {
    std::lock_guard<std::mutex> lock(taskStarterMutex_);
    taskStarter_ = starter ? std::move(starter) : TaskStarter(startWithAsync);
}

ToviResBatchLoader::TaskStarter ToviResBatchLoader::currentTaskStarter() {
    std::lock_guard<std::mutex> lock(taskStarterMutex_);
    return taskStarter_;
}
