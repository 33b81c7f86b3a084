/*
 * Runs the library in this process as a host would and turns its callback-driven loads into
 * blocking calls that return a LoadOutcome. The LibraryRun constructor writes the storage roots
 * and the endpoint file, starts the SDK and takes the facade; waitForItems belongs before a timed
 * load. load and batch give the library callbacks that share a Completion with the waiting caller,
 * held by shared_ptr and guarded by a mutex. Two clocks collect stage times, printed when
 * TOVI_E2E_STAGES is set. runColdLoadChild goes through the whole sequence and turns its result
 * into an exit code.
 */
#include "e2e/E2eHost.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/E2ePackages.h"
#include "tovi/ToviCenter.h"
#include "tovi/ToviDownloadImpl.h"
#include "tovi/ToviFileImpl.h"
#include "tovi/ToviLoggerImpl.h"
#include "tovi/ToviOstraFactoryImpl.h"

namespace fs = std::filesystem;

namespace e2ebench {

namespace {

// No load of the benchmark should come near this; it only keeps a broken run from hanging.
constexpr std::chrono::seconds kHangGuard(600);

// Waits for one completion of a load or a batch; shared with the callback, so a completion that
// came after the hang guard still finds it.
class Completion {
public:
    // The first call decides the outcome and later ones return early, so what wait() copies out
    // cannot change afterwards.
    void finish(bool ok, std::string error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        done_ = true;
        outcome_.ok = ok;
        outcome_.error = std::move(error);
        ready_.notify_all();
    }
    LoadOutcome wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate makes this return at once when finish() ran before the wait began, and it
        // also absorbs spurious wakeups. The mutex is released while waiting, so finish() can get
        // in.
        if (!ready_.wait_for(lock, kHangGuard, [this] { return done_; })) return {false, "no completion (hang guard)"};
        return outcome_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool done_ = false;     // guarded by mutex_
    LoadOutcome outcome_;   // guarded by mutex_
};

// Where one load spends its time, from the moments its progress values first arrive: 0.5 download
// started, 0.8 downloaded (the file digest is compared next), 0.9 digest matched and unzipping,
// 0.95 unzipped files compared, 1.0 recorded and the chain ended; then the completion, which comes
// after the loader's own local lookup of the result.
class StageClock {
public:
    // Time runs from construction, so a clock has to be built right before the call it measures.
    StageClock() : start_(std::chrono::steady_clock::now()) {}
    void mark(float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A progress value may be reported repeatedly; the first arrival counts. The float itself
        // is the key, so print() finds a stage when the library reported exactly the literal it
        // looks up, such as 0.8f.
        if (firstAt_.count(value) == 0) firstAt_[value] = sinceStart();
    }
    void complete() {
        std::lock_guard<std::mutex> lock(mutex_);
        completedAt_ = sinceStart();
    }
    void print(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A value that has not arrived reads as -1. The stages printed are differences of
        // neighbouring arrivals: 0.5 at 12 ms and 0.8 at 90 ms print as a configuration of 12 and
        // a download of 78.
        auto at = [this](float value) { return firstAt_.count(value) ? firstAt_[value] : -1.0; };
        std::fprintf(stderr,
                     "  stages of %s, ms: configuration %.1f, download %.1f, file digest %.1f, unzip and inner "
                     "digests %.1f, record %.1f, lookup before the completion %.1f; total %.1f\n",
                     id.c_str(), at(0.5f), at(0.8f) - at(0.5f), at(0.9f) - at(0.8f), at(0.95f) - at(0.9f),
                     at(1.0f) - at(0.95f), completedAt_ - at(1.0f), completedAt_);
    }

private:
    double sinceStart() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * 1e3;
    }

    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::map<float, double> firstAt_;  // guarded by mutex_
    double completedAt_ = -1;          // guarded by mutex_
};

// When a batch's count of completed resources first reached each quarter, and when it completed.
class BatchClock {
public:
    explicit BatchClock(size_t total) : start_(std::chrono::steady_clock::now()), total_(total) {}
    void mark(uint32_t done) {
        // Taken before the lock, so waiting for the mutex does not count as load time.
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * 1e3;
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t quarter = 0; quarter < 5; ++quarter) {
            // Slot 0 is the first finished resource, the others are quarters rounded up: a total
            // of 10 gives thresholds 1, 3, 5, 8 and 10.
            const size_t needed = quarter == 0 ? 1 : (total_ * quarter + 3) / 4;
            // One call can pass several thresholds when the count jumps; those slots then get the
            // same time. A filled slot keeps its first time.
            if (done >= needed && reachedAt_[quarter] < 0) reachedAt_[quarter] = at;
        }
    }
    void print() {
        // This is the "returned" time: batch() prints once its wait is over, so it includes the
        // way from the last resource to the caller.
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * 1e3;
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stderr, "  batch, ms: first done %.1f, 25%% %.1f, 50%% %.1f, 75%% %.1f, all %.1f, returned %.1f\n",
                     reachedAt_[0], reachedAt_[1], reachedAt_[2], reachedAt_[3], reachedAt_[4], at);
    }

private:
    const std::chrono::steady_clock::time_point start_;
    const size_t total_;
    std::mutex mutex_;
    double reachedAt_[5] = {-1, -1, -1, -1, -1};  // guarded by mutex_
};

// Accepts a null pointer, because a load can end without success and without an error object.
std::string describe(const std::shared_ptr<ToviError>& error) {
    if (!error) return "failed without an error";
    return error->domain() + " " + std::to_string(error->code()) + " " + error->localizedDescription();
}

}  // namespace

LibraryRun::LibraryRun(const std::string& folder, const std::string& configBaseUrl) {
    param_ = std::make_shared<ToviParam>();
    param_->appVersion = "2.4.0";
    param_->vorim = "bench-device";
    param_->deviceType = "desktop";
    param_->systemVersion = "10.0";
    param_->downloadStorageRoot = folder + "/res";
    param_->kvStorageRoot = folder + "/kv";
    fs::create_directories(param_->downloadStorageRoot);
    fs::create_directories(param_->kvStorageRoot + "/dalva");
    {
        // The enclosing block closes the stream, which puts the file on disk before initSDK starts
        // the library.
        std::ofstream endpoint(param_->kvStorageRoot + "/dalva/endpoint.json", std::ios::trunc);
        // The URL goes into the JSON unescaped, so it must hold no quotes or backslashes.
        endpoint << "{\"baseUrl\": \"" << configBaseUrl << "\"}";
    }
    auto logger = std::make_shared<ToviLoggerImpl>();
    logger->setLogLevel(VELKLogLevel::Error);
    logger->SetLevelLogCallback([](int, const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    param_->depends.logProtocol = logger;
    param_->depends.kvStorageFactory = std::make_shared<ToviOstraFactoryImpl>();
    param_->depends.fileProtocol = std::make_shared<ToviFileImpl>();
    param_->depends.downloadProtocol = std::make_shared<ToviDownloadImpl>();
    ToviCenter::initSDK(param_);
    // The facade stays null when there is no center; started() reports that, and the waiting and
    // loading methods test for it first.
    if (ToviCenter* center = ToviCenter::getInstance()) facade_ = center->instanceWithAppId(kAppId, "key", kEnv);
}

LibraryRun::~LibraryRun() {
    // Members are destroyed after this body, so without the reset the run would still hold its
    // facade while the SDK is torn down.
    facade_.reset();
    ToviCenter::destorySDK();
}

bool LibraryRun::waitForItems(const std::vector<std::string>& ids) {
    if (!facade_) return false;
    // One deadline of 30 seconds covers the whole list, not 30 seconds per id. An empty list
    // succeeds at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const std::string& id : ids) {
        // Polls every 2 ms. An item already found is not asked for again, so the loop ends once
        // the last missing one turns up.
        while (!facade_->fetchedResConfigWithId(id)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

LoadOutcome LibraryRun::load(const std::string& id) {
    if (!facade_) return {false, "no facade"};
    // Read once per process; changing the variable after the first load has no effect.
    static const bool showStages = std::getenv("TOVI_E2E_STAGES") != nullptr;
    auto completion = std::make_shared<Completion>();
    auto stages = std::make_shared<StageClock>();
    Tovi::ProgressBlock progress;
    // Without stage output the block stays empty, so the timed load carries no marking of its own.
    if (showStages) progress = [stages](float value) { stages->mark(value); };
    facade_->loadLatestWithId(id, progress,
                              [completion, stages](bool success, std::shared_ptr<ToviError> error,
                                                   std::shared_ptr<ToviModel> model) {
                                  // The time is stamped before finish(), since finish() wakes the
                                  // thread that goes on to print the stages.
                                  stages->complete();
                                  // Success without a model counts as a failure; describe() then
                                  // supplies a text even if the error is null.
                                  if (success && model) {
                                      completion->finish(true, "");
                                  } else {
                                      completion->finish(false, describe(error));
                                  }
                              });
    const LoadOutcome outcome = completion->wait();
    if (showStages) stages->print(id);
    return outcome;
}

LoadOutcome LibraryRun::batch(const std::vector<std::string>& ids) {
    if (!facade_) return {false, "no facade"};
    static const bool showStages = std::getenv("TOVI_E2E_STAGES") != nullptr;
    auto completion = std::make_shared<Completion>();
    auto stages = std::make_shared<BatchClock>(ids.size());
    Tovi::BatchProgressBlock progress;
    if (showStages) progress = [stages](uint32_t done, uint32_t, float) { stages->mark(done); };
    // Copied by value into the callback, which may run after the caller's ids are gone if the hang
    // guard ended the wait.
    const size_t expected = ids.size();
    facade_->batchLoadWithIds(ids, progress,
                              [completion, expected](bool success,
                                                      std::map<std::string, std::shared_ptr<ToviError>> errors,
                                                      std::map<std::string, std::shared_ptr<ToviModel>> models) {
                                  // The models come in a map, which holds a key once, so the ids
                                  // of a batch should be distinct for the sizes to match.
                                  if (success && models.size() == expected) {
                                      completion->finish(true, "");
                                  } else if (!errors.empty()) {
                                      // The map is ordered by key, so "first" means the lowest key
                                      // among the failures, not the earliest one.
                                      completion->finish(false, std::to_string(errors.size()) + " failed, first " +
                                                                   errors.begin()->first + ": " +
                                                                   describe(errors.begin()->second));
                                  } else {
                                      completion->finish(false, std::to_string(models.size()) + " models of " +
                                                                   std::to_string(expected));
                                  }
                              });
    const LoadOutcome outcome = completion->wait();
    if (showStages) stages->print();
    return outcome;
}

// Exit codes tell the parent where it stopped: 3 without a facade, 4 when the item did not appear
// in time, 1 when the load failed. In each case the run is destroyed, and the SDK stopped, before
// this function returns.
int runColdLoadChild(const std::string& folder, const std::string& configBaseUrl, const std::string& id) {
    LibraryRun run(folder, configBaseUrl);
    if (!run.started()) return 3;
    if (id.empty()) return 0;
    if (!run.waitForItems({id})) return 4;
    const LoadOutcome outcome = run.load(id);
    if (!outcome.ok) std::fprintf(stderr, "cold load in the child failed: %s\n", outcome.error.c_str());
    return outcome.ok ? 0 : 1;
}

}  // namespace e2ebench
