#include "HostSession.h"

#include <sys/utsname.h>

#include <tovi/ToviCenter.h>
#include <tovi/ToviFileImpl.h>
#include <tovi/ToviLoggerImpl.h>
#include <tovi/ToviOstraFactoryImpl.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "InterruptWatch.h"
#include "ObservedDownloads.h"

namespace tovi::host {

namespace {

// The host's own version, inside the range the demo's resources accept.
constexpr const char* kHostAppVersion = "2.0.0";
constexpr const char* kAppKey = "tovi-host";
constexpr std::chrono::milliseconds kFrameInterval{50};
// At most this many ids are named in the configuration line.
constexpr size_t kIdsNamed = 10;

using ErrorMap = std::map<std::string, std::shared_ptr<ToviError>>;
using ModelMap = std::map<std::string, std::shared_ptr<ToviModel>>;

std::string systemVersion() {
    utsname name{};
    return ::uname(&name) == 0 ? std::string(name.release) : std::string("unknown");
}

VELKLogLevel logLevelFor(Verbosity verbosity) {
    switch (verbosity) {
        case Verbosity::Quiet: return VELKLogLevel::Warn;
        case Verbosity::Normal: return VELKLogLevel::Info;
        case Verbosity::Verbose: return VELKLogLevel::Verbose;
    }
    return VELKLogLevel::Info;
}

// The errors put their text under one of two keys, or in the description.
std::string errorText(const ToviError& error) {
    std::string text = error.localizedDescription();
    const ToviError::UserInfo info = error.userInfo();
    for (const char* key : {kToviMessageKey, kToviLocalizedDescriptionKey}) {
        if (!text.empty()) break;
        auto found = info.find(key);
        if (found != info.end()) text = found->second;
    }
    return text.empty() ? error.domain() : text;
}

std::string headerLabel(const LoadJob& job) {
    return job.kind == LoadJob::Kind::Scene ? "scene " + job.ids.front() : std::string("batch");
}

}  // namespace

// The thread a batch runs on; joined when it goes, also on the way out of an exception.
class HostSession::JoiningThread {
public:
    JoiningThread() = default;
    ~JoiningThread() { join(); }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

    template <typename Body>
    void start(Body body) {
        thread_ = std::thread(std::move(body));
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// What one load's callbacks delivered. The first answer counts; the main thread waits for it.
class HostSession::Answer {
public:
    void setSingle(const std::string& resId, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel> model) {
        ErrorMap errors;
        ModelMap models;
        if (error) errors[resId] = std::move(error);
        if (model) models[resId] = std::move(model);
        setBatch(std::move(errors), std::move(models));
    }
    void setBatch(ErrorMap errors, ModelMap models) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answered_) return;
        answered_ = true;
        errors_ = std::move(errors);
        models_ = std::move(models);
        changed_.notify_all();
    }
    void setThrown(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answered_) return;
        answered_ = true;
        thrown_ = what;
        changed_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return answered_; });
    }
    bool answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answered_;
    }
    ErrorMap errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    ModelMap models() {
        std::lock_guard<std::mutex> lock(mutex_);
        return models_;
    }
    std::string thrown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thrown_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;  // guarded by mutex_
    ErrorMap errors_;        // guarded by mutex_
    ModelMap models_;        // guarded by mutex_
    std::string thrown_;     // guarded by mutex_
};

HostSession::HostSession(const HostOptions& options, const ServerUrl& server, HostConsole& console,
                         std::shared_ptr<LogSink> log)
    : options_(options),
      server_(server),
      console_(console),
      log_(std::move(log)),
      board_(std::make_shared<ProgressBoard>()) {}

HostSession::~HostSession() { stop(); }

bool HostSession::start(std::string* problem) {
    auto logger = std::make_shared<ToviLoggerImpl>();
    logger->setLogLevel(logLevelFor(options_.verbosity));
    std::shared_ptr<LogSink> log = log_;
    logger->SetLevelLogCallback([log](int, const std::string& line) { log->writeLine(line); });

    std::shared_ptr<ProgressBoard> board = board_;
    param_ = std::make_shared<ToviParam>();
    param_->appVersion = kHostAppVersion;
    param_->vorim = "tovi-host";
    param_->deviceType = "desktop";
    param_->systemVersion = systemVersion();
    param_->depends.kvStorageFactory = std::make_shared<ToviOstraFactoryImpl>();
    param_->depends.fileProtocol = std::make_shared<ToviFileImpl>();
    param_->depends.downloadProtocol = std::make_shared<ObservedDownloads>(
        [board](const std::string& resId, int64_t version, int64_t current, int64_t total) {
            board->downloadProgress(resId, version, current, total);
        });
    param_->depends.logProtocol = logger;
    param_->downloadStorageRoot = options_.resRoot;
    param_->kvStorageRoot = options_.kvRoot;
    // Nothing stops a second host on the same roots: resources are locked across processes, and the
    // start-up cleaning, which would remove what another host is still downloading or unzipping,
    // is left out.
    param_->enableMultiProcess = true;
    param_->cleanInMultiProcess = false;

    try {
        ToviCenter::initSDK(param_);
    } catch (const std::exception& e) {
        *problem = std::string("the library did not start: ") + e.what();
        return false;
    }
    started_ = true;
    ToviCenter* center = ToviCenter::getInstance();
    const uint32_t target = options_.target == "app" ? 1 : 0;
    if (center) facade_ = center->instanceWithAppId(options_.appId, kAppKey, options_.env, target);
    if (!facade_) {
        *problem = "the library has no facade for app id " + options_.appId + ", env " + options_.env +
                   " and target " + options_.target;
        stop();
        return false;
    }
    return true;
}

void HostSession::stop() {
    facade_.reset();
    if (!started_) return;
    started_ = false;
    ToviCenter::destorySDK();
}

bool HostSession::refreshConfiguration() {
    auto answer = std::make_shared<Answer>();
    facade_->updateAllConfigsWithCompleted([answer](ModelMap models) { answer->setBatch({}, std::move(models)); });
    while (!answer->waitFor(kFrameInterval)) {
        if (InterruptWatch::check()) return false;
    }
    if (options_.verbosity == Verbosity::Quiet) return true;
    const std::vector<std::string> ids = knownIds();
    std::string line = "configuration: " + std::to_string(ids.size()) + (ids.size() == 1 ? " resource" : " resources") +
                       " known";
    if (!ids.empty()) {
        std::string named;
        for (size_t i = 0; i < ids.size() && i < kIdsNamed; ++i) named += (i > 0 ? ", " : "") + ids[i];
        if (ids.size() > kIdsNamed) named += ", ...";
        line += " (" + named + ")";
    }
    console_.print(line);
    return true;
}

std::vector<std::string> HostSession::knownIds() {
    std::vector<std::string> ids;
    if (!facade_) return ids;
    for (const auto& entry : facade_->allToviConfigDict()) ids.push_back(entry.first);
    return ids;
}

LocalCopy HostSession::localCopy(const std::string& resId, bool pinning) {
    LocalCopy copy;
    copy.id = resId;
    if (!facade_) return copy;
    std::shared_ptr<ToviModel> model = pinning ? facade_->resWithId(resId) : facade_->latestResWithId(resId);
    if (model) {
        copy.valid = true;
        copy.version = model->version;
        copy.path = ReportFormatter::shown(model->getLocalPath());
    }
    copy.status = facade_->resStatusWithId(resId);
    return copy;
}

int HostSession::statusAfterLoad(const std::string& resId, const ToviModel& model) {
    // resStatusWithId compares the latest local copy with the configuration client's item and
    // validates the copy, reading every file for its digest. The load has just validated the copy it
    // answered with, so only the versions are left to compare: the same status, said of that copy
    // (a newer one stored meanwhile by a background check is named once that check has ended).
    std::shared_ptr<ToviModel> remote = facade_->fetchedResConfigWithId(resId);
    if (remote && model.version < remote->version) return static_cast<int>(ToviLocalResStatus::Outdated);
    if (remote && model.version == remote->version) return static_cast<int>(ToviLocalResStatus::Current);
    return static_cast<int>(ToviLocalResStatus::LocalNewer);
}

std::vector<std::string> HostSession::sceneOrder(const LoadJob& job) {
    const std::string path =
        ConfigServerProbe::scenePath(server_, options_.appId, options_.target, options_.env, job.ids.front());
    const ProbeResult result = ConfigServerProbe::probe(server_, path, true);
    if (result.outcome != ProbeResult::Outcome::Answered || result.httpStatus != 200) {
        log_->writeLine("tovi-host: the order of scene " + job.ids.front() + " is not known: " +
                        (result.problem.empty() ? "answer " + std::to_string(result.httpStatus) : result.problem));
        return {};
    }
    return ConfigServerProbe::sceneKeys(result.body);
}

void HostSession::printLocalCopies() {
    if (options_.verbosity == Verbosity::Quiet) return;
    const bool pinning = options_.mode == LoadMode::Lock;
    std::vector<std::pair<std::string, bool>> ids;  // id, named on the command line
    std::set<std::string> listed;
    for (const LoadJob& job : options_.jobs) {
        if (job.kind == LoadJob::Kind::Scene) continue;
        for (const std::string& id : job.ids) {
            if (listed.insert(id).second) ids.emplace_back(id, true);
        }
    }
    for (const std::string& id : knownIds()) {
        if (listed.insert(id).second) ids.emplace_back(id, false);
    }
    console_.print("valid local copies before loading:");
    if (ids.empty()) console_.print("  (no resource known yet)");
    for (const auto& id : ids) {
        // Only what this run asks for is pinned; the rest is looked at without taking it.
        console_.print(ReportFormatter::beforeLine(localCopy(id.first, pinning && id.second)));
    }
}

void HostSession::startLoad(const LoadJob& job, const std::shared_ptr<Answer>& answer) {
    std::shared_ptr<ProgressBoard> board = board_;
    std::shared_ptr<Tovi> facade = facade_;
    const std::string resId = job.ids.front();
    auto progress = [board, resId](float value) { board->setProgress(resId, value); };
    auto completion = [board, answer, resId](bool success, std::shared_ptr<ToviError> error,
                                             std::shared_ptr<ToviModel> model) {
        board->finish(resId, success && model);
        answer->setSingle(resId, std::move(error), std::move(model));
    };
    switch (options_.mode) {
        case LoadMode::Lock: facade->loadWithId(resId, progress, completion); break;
        case LoadMode::Latest: facade->loadLatestWithId(resId, progress, completion); break;
        case LoadMode::Realtime: facade->loadRealtimeLatestWithId(resId, progress, completion); break;
        case LoadMode::Preload: facade->preloadLatestWithId(resId, progress, completion); break;
    }
}

void HostSession::startBatch(const LoadJob& job, const std::shared_ptr<Answer>& answer, JoiningThread* worker) {
    const bool scene = job.kind == LoadJob::Kind::Scene;
    std::shared_ptr<ProgressBoard> board = board_;
    std::shared_ptr<Tovi> facade = facade_;
    const LoadMode mode = options_.mode;
    const std::string label = headerLabel(job);
    worker->start([board, facade, answer, job, mode, label, scene] {
        auto progress = [board, label](uint32_t done, uint32_t total, float overall) {
            board->setHeader(label + " " + std::to_string(done) + "/" + std::to_string(total), overall);
        };
        auto completion = [board, answer](bool, ErrorMap errors, ModelMap models) {
            for (const auto& model : models) board->finish(model.first, errors.count(model.first) == 0);
            for (const auto& error : errors) {
                if (!error.first.empty()) board->finish(error.first, false);
            }
            answer->setBatch(std::move(errors), std::move(models));
        };
        try {
            if (scene) {
                if (mode == LoadMode::Lock) {
                    facade->batchLoadWithSceneId(job.ids.front(), progress, completion);
                } else {
                    facade->batchLoadLatestWithSceneId(job.ids.front(), progress, completion);
                }
            } else {
                switch (mode) {
                    case LoadMode::Lock: facade->batchLoadWithIds(job.ids, progress, completion); break;
                    case LoadMode::Latest:
                    case LoadMode::Realtime: facade->batchLoadLatestWithIds(job.ids, progress, completion); break;
                    case LoadMode::Preload: facade->prebatchLoadLatestWithIds(job.ids, progress, completion); break;
                }
                // A batch has answered by the time it returns; this only guards the wait.
                answer->setThrown("the batch returned without an answer");
            }
        } catch (const std::exception& e) {
            answer->setThrown(e.what());
        } catch (...) {
            answer->setThrown("unknown exception");
        }
    });
}

bool HostSession::waitDrawing(Answer& answer) {
    while (true) {
        draw(false);
        if (answer.waitFor(kFrameInterval)) return true;
        if (InterruptWatch::check()) return false;
    }
}

void HostSession::draw(bool last) {
    if (options_.verbosity == Verbosity::Quiet) return;
    const uint64_t generation = board_->generation();
    if (last || generation != drawnGeneration_) {
        drawnGeneration_ = generation;
        const std::vector<BoardRow> rows = board_->rows();
        console_.write(console_.isTerminal() ? ansi_.frame(rows) : plain_.lines(rows));
    }
    if (last) {
        ansi_.release();
        plain_.release();
    }
}

void HostSession::report(const ResourceOutcome& outcome) {
    for (const std::string& line : ReportFormatter::outcomeLines(outcome)) console_.print(line);
    if (outcome.ok) {
        ++succeeded_;
    } else {
        ++failed_;
    }
}

void HostSession::reportAnswer(const LoadJob& job, Answer& answer,
                               const std::map<std::string, int>& statuses, bool finished) {
    const ErrorMap errors = answer.errors();
    const ModelMap models = answer.models();
    std::vector<std::string> ids = job.ids;
    if (job.kind == LoadJob::Kind::Scene) {
        // The answer names the scene's resources in maps, by id; the scene's own order comes from
        // its server. What the scene does not list (or all, when its list cannot be read) follows
        // in the order the downloads started, then by id.
        std::set<std::string> answered;
        for (const auto& entry : models) answered.insert(entry.first);
        for (const auto& entry : errors) {
            if (!entry.first.empty()) answered.insert(entry.first);
        }
        std::vector<std::string> candidates;
        const bool sceneFailed = errors.count("") > 0;
        if (finished && !sceneFailed && !answered.empty()) candidates = sceneOrder(job);
        for (const BoardRow& row : board_->rows()) {
            // Unanswered rows matter only when Ctrl-C stopped the scene.
            if (!row.key.empty() && (!finished || answered.count(row.key) > 0)) candidates.push_back(row.key);
        }
        candidates.insert(candidates.end(), answered.begin(), answered.end());
        std::set<std::string> seen;
        ids.clear();
        for (const std::string& id : candidates) {
            if ((answered.count(id) > 0 || !finished) && seen.insert(id).second) ids.push_back(id);
        }
    }

    if (!answer.thrown().empty() && errors.empty() && models.empty()) {
        console_.print(ReportFormatter::thrownLine(headerLabel(job), answer.thrown()));
        ++failed_;
        ids.clear();
    }
    auto sceneError = errors.find("");
    if (sceneError != errors.end() && sceneError->second) {
        console_.print(ReportFormatter::failureLine(headerLabel(job), sceneError->second->code(),
                                                    errorText(*sceneError->second)));
        ++failed_;
    }

    for (const std::string& id : ids) {
        ResourceOutcome outcome;
        outcome.id = id;
        auto error = errors.find(id);
        auto model = models.find(id);
        if (error != errors.end() && error->second) {
            outcome.hasError = true;
            outcome.code = error->second->code();
            outcome.errorText = errorText(*error->second);
        }
        if (model != models.end() && model->second) {
            outcome.hasModel = true;
            outcome.version = model->second->version;
            outcome.path = ReportFormatter::shown(model->second->getLocalPath());
        }
        outcome.ok = !outcome.hasError && outcome.hasModel;
        outcome.downloaded = outcome.hasModel && board_->sawDownload(id, outcome.version);
        if (!finished && !outcome.hasError && !outcome.hasModel) {
            console_.print(ReportFormatter::stoppedLine(id));
            ++failed_;
            continue;
        }
        auto status = statuses.find(id);
        if (status != statuses.end()) {
            outcome.status = status->second;
        } else if (!facade_) {
            outcome.status = ToviLocalResStatus::NotFound;
        } else if (outcome.ok) {
            outcome.status = statusAfterLoad(id, *model->second);
        } else {
            outcome.status = facade_->resStatusWithId(id);
        }
        // A load answers with a copy it did not download only when that copy was valid locally (in
        // lock mode at once, in the other modes once the server named no newer version).
        outcome.fromLocalCopy = outcome.ok && !outcome.downloaded;
        // In lock mode the library then goes on to check the server for it in the background.
        if (options_.mode == LoadMode::Lock && outcome.fromLocalCopy) refreshes_[id] = outcome.version;
        report(outcome);
    }
}

bool HostSession::run(const LoadJob& job) {
    const bool quiet = options_.verbosity == Verbosity::Quiet;
    const bool scene = job.kind == LoadJob::Kind::Scene;
    // Quiet keeps the title of a batch or a scene, whose result lines would otherwise say nothing
    // of what they belong to.
    if (!quiet || job.kind != LoadJob::Kind::Single) console_.print(ReportFormatter::jobTitle(job, options_.mode));

    board_->reset(scene);
    if (job.kind != LoadJob::Kind::Single) {
        board_->setHeader(headerLabel(job) + (scene ? "" : " 0/" + std::to_string(job.ids.size())), 0);
    }
    if (!scene) {
        for (const std::string& id : job.ids) board_->addRow(id);
    }

    auto answer = std::make_shared<Answer>();
    JoiningThread worker;
    if (job.kind == LoadJob::Kind::Single) {
        startLoad(job, answer);
    } else {
        startBatch(job, answer, &worker);
    }

    const bool finished = waitDrawing(*answer);
    std::map<std::string, int> statuses;  // taken before Ctrl-C stops the library
    if (!finished) {
        draw(true);
        console_.print(ReportFormatter::kInterruptedLine);
        for (const BoardRow& row : board_->rows()) {
            if (row.key.empty()) continue;
            facade_->cancelDownloadWithId(row.key);
            statuses[row.key] = facade_->resStatusWithId(row.key);
        }
        // Ends every load still waiting (they answer "facade destroyed"), also the batch the
        // worker is blocked in.
        stop();
    }
    worker.join();
    board_->finishRemaining();
    draw(true);

    reportAnswer(job, *answer, statuses, finished);
    return finished;
}

}  // namespace tovi::host

namespace tovi::host {

bool HostSession::waitForRefreshes() {
    if (refreshes_.empty() || !facade_) return true;
    // A load of the latest version joins the background check of the same resource when it still
    // runs (both share one load), and otherwise finds the copy the check left.
    std::map<std::string, std::shared_ptr<Answer>> answers;
    std::string named;
    for (const auto& entry : refreshes_) {
        auto answer = std::make_shared<Answer>();
        const std::string resId = entry.first;
        answers[resId] = answer;
        named += (named.empty() ? "" : ", ") + resId;
        facade_->loadLatestWithId(resId, {}, [answer, resId](bool, std::shared_ptr<ToviError> error,
                                                             std::shared_ptr<ToviModel> model) {
            answer->setSingle(resId, std::move(error), std::move(model));
        });
    }
    log_->writeLine("tovi-host: waiting for the background checks of " + named);

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(kRefreshWaitSeconds);
    bool announced = false;
    for (const auto& entry : answers) {
        while (!entry.second->waitFor(kFrameInterval)) {
            if (InterruptWatch::check()) {
                console_.print(ReportFormatter::kInterruptedLine);
                stop();
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            if (!announced && now - start >= std::chrono::seconds(1) && options_.verbosity != Verbosity::Quiet) {
                announced = true;
                console_.print("waiting for the library's background check of " + named + " (Ctrl-C stops it)");
            }
        }
    }

    for (const auto& entry : answers) {
        const std::string& resId = entry.first;
        if (!entry.second->answered()) {
            facade_->cancelDownloadWithId(resId);
            console_.print(ReportFormatter::refreshUnfinishedLine(resId, kRefreshWaitSeconds));
            continue;
        }
        const ModelMap models = entry.second->models();
        auto model = models.find(resId);
        const int answeredVersion = refreshes_[resId];
        if (model != models.end() && model->second && model->second->version > answeredVersion) {
            console_.print(ReportFormatter::newerStoredLine(resId, model->second->version));
        }
        const ErrorMap errors = entry.second->errors();
        auto error = errors.find(resId);
        if (error != errors.end() && error->second) {
            log_->writeLine("tovi-host: the background check of " + resId + " failed, code " +
                            std::to_string(error->second->code()) + ": " + errorText(*error->second));
        }
    }
    refreshes_.clear();
    return true;
}

}  // namespace tovi::host
