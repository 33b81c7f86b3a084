#include "core/ToviCenterImpl.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/ToviCenterHolder.h"
#include "core/ToviThreadPool.h"
#include "core/load_manager/ToviFileDownloader.h"
#include "core/mediator/ToviDownloadStorageMediator.h"
#include "core/mediator/ToviLog.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "threads/WorkerSet.h"

namespace {

constexpr const char* kInvalidParamsText = "invalid params";
constexpr const char* kUnsafeIdentityText =
    "no facade: app id and env must each be one plain file name (not \".\" or \"..\", no separator or NUL): {}";

// Serialises initSDK and destorySDK. The mutex is held only to read and change the phase, never
// while a centre is built or taken down: building calls the host's storage factory, and taking down
// calls the host's download tasks and waits for the workers, any of which may call back in.
enum class Phase { Idle, Starting, Stopping };

struct Lifecycle {
    std::mutex mutex;
    std::condition_variable idle;
    Phase phase = Phase::Idle;  // guarded by mutex
    std::thread::id owner;      // guarded by mutex: the thread that is starting or stopping
};

Lifecycle& lifecycle() {
    // Never destroyed: a worker may stop the SDK while the process exits.
    static Lifecycle* state = new Lifecycle();
    return *state;
}

// Waits until no start or stop runs on another thread. False when the caller must return at once:
// it is nested in this thread's own start or stop, or it cannot wait for the stop under way (a
// second stop has nothing left to do; a worker would wait for the thread that is joining it).
bool waitForIdle(Lifecycle& state, std::unique_lock<std::mutex>& lock, bool stopping) {
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        if (state.phase == Phase::Idle) return true;
        if (state.owner == self) return false;
        if (state.phase == Phase::Stopping && (stopping || ToviCenterImpl::ToviThreadPool::onWorkerThread())) {
            return false;
        }
        state.idle.wait(lock);
    }
}

// Returns the lifecycle to idle when the start or stop ends, also by an exception.
class PhaseScope {
public:
    PhaseScope(Lifecycle& state, Phase phase) : state_(state) {
        state_.phase = phase;
        state_.owner = std::this_thread::get_id();
    }
    ~PhaseScope() {
        {
            std::lock_guard<std::mutex> lock(state_.mutex);
            state_.phase = Phase::Idle;
            state_.owner = std::thread::id();
        }
        state_.idle.notify_all();
    }
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;

private:
    Lifecycle& state_;
};

}  // namespace

ToviCenterImpl::ToviCenterImpl(const std::shared_ptr<ToviParam>& param) : param(param) {
    threadPool = std::make_shared<ToviThreadPool>(kWorkerCount);
    try {
        // Given its pool before it is set: late work of a stopped centre may read the same
        // parameter object and reach this centre at once.
        std::shared_ptr<ToviMediatorCenter> center = buildMediatorCenter(*param);
        center->threadPool = threadPool;
        logMediator = center->logMediator;
        setMediators(*param, std::move(center));
        fileDownloader = std::make_shared<ToviFileDownloader>();
        fileDownloader->setParam(param);
    } catch (...) {
        // The mediator centre may hold the pool by now, so releasing it would not stop the workers.
        threadPool->shutdown();
        throw;
    }
}

ToviCenterImpl::~ToviCenterImpl() { shutdown(); }

std::shared_ptr<Tovi>& ToviCenterImpl::instanceWithAppId(const std::string& appId, const std::string& appKey,
                                                         const std::string& env, const uint32_t& target,
                                                         const std::shared_ptr<ToviExtraParam>& extraParam) {
    std::shared_ptr<ToviParam> currentParam = std::atomic_load(&param);
    if (!currentParam || appId.empty() || env.empty()) return emptyTovi;
    auto appInfo = std::make_shared<ToviAppInfo>(appId, appKey, target, env, extraParam);
    // The identity names the facade's folders and stores: a part such as ".." would carry the
    // start-up cleaning and deleteAll out of its root. Refused before anything is made.
    if (!ToviDownloadStorageMediator::isSafeIdentity(*appInfo)) {
        TOVI_LOG(VELKLogLevel::Error, "ToviCenterImpl::instanceWithAppId", kUnsafeIdentityText, appInfo->description());
        return emptyTovi;
    }
    const std::string key = appInfo->identifier();
    std::lock_guard<std::mutex> lock(tovisMutex);
    std::shared_ptr<Tovi>& slot = tovis[key];
    if (!slot) {
        try {
            slot = std::make_shared<Tovi>(currentParam, appInfo);
        } catch (...) {
            tovis.erase(key);
            throw;
        }
    }
    return slot;
}

std::shared_ptr<Tovi>& ToviCenterImpl::instanceWithAppId(const std::string& appId, const std::string& appKey,
                                                         const std::string& env,
                                                         const std::shared_ptr<ToviExtraParam>& extraParam) {
    const uint32_t appTarget = 1;
    return instanceWithAppId(appId, appKey, env, appTarget, extraParam);
}

std::shared_ptr<Tovi>& ToviCenterImpl::instanceWithAppId(const std::string& appId, const std::string& appKey,
                                                         const std::string& env, const uint32_t& target) {
    return instanceWithAppId(appId, appKey, env, target, std::make_shared<ToviExtraParam>(""));
}

std::shared_ptr<Tovi>& ToviCenterImpl::instanceWithAppId(const std::string& appId, const std::string& appKey,
                                                         const std::string& env) {
    return instanceWithAppId(appId, appKey, env, std::make_shared<ToviExtraParam>(""));
}

void ToviCenterImpl::destroyFacades() {
    std::unordered_map<std::string, std::shared_ptr<Tovi>> facades;
    {
        std::lock_guard<std::mutex> lock(tovisMutex);
        facades.swap(tovis);
    }
    for (auto& entry : facades) {
        if (entry.second) entry.second->Destroy();
    }
}

void ToviCenterImpl::stopAcceptingTasks() {
    if (threadPool) threadPool->stopAcceptingTasks();
}

void ToviCenterImpl::shutdown() {
    if (shutDown_.exchange(true)) return;
    // The downloads first, so that no completion starts work on the pool being drained; the
    // scheduler itself goes only after the workers, whose queued tasks may still hold it.
    if (fileDownloader) fileDownloader->cancelAllDownloads();
    if (threadPool) threadPool->shutdown();
    // The digest and unzip passes' helpers; a pass still under way goes on on its caller's thread.
    tovi::WorkerSet::instance().stop();
    fileDownloader.reset();
    threadPool.reset();
    logMediator.reset();
    std::atomic_store(&param, std::shared_ptr<ToviParam>());
}

void ToviCenter::initSDK(const std::shared_ptr<ToviParam>& param) {
    Lifecycle& state = lifecycle();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!waitForIdle(state, lock, false)) return;
    if (ToviCenterHolder::center()) return;  // the first parameters stay in force
    PhaseScope scope(state, Phase::Starting);
    lock.unlock();

    if (!param || param->checkValid()) throw std::runtime_error(kInvalidParamsText);
    ToviCenterHolder::install(std::make_shared<ToviCenterImpl>(param));
}

void ToviCenter::destorySDK() {
    Lifecycle& state = lifecycle();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!waitForIdle(state, lock, true)) return;
    // From here on the getters return null and nothing logged reaches the host's logger.
    std::shared_ptr<ToviCenterImpl> center = ToviCenterHolder::takeCenter();
    if (!center) return;
    PhaseScope scope(state, Phase::Stopping);
    lock.unlock();

    center->stopAcceptingTasks();
    center->destroyFacades();
    center->shutdown();
    center.reset();
}
