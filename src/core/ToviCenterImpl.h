#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovi/ToviCenter.h"
#include "tovi/ToviLogMediator.h"
#include "tovi/ToviParam.h"

class ToviFileDownloader;

// The one running centre behind ToviCenter: owns the library's worker pool, keeps the host's
// parameter object (shared, not copied), the log mediator and the file download scheduler.
// Always owned by a shared pointer (the holder's slot and whoever took a counted reference).
//
// The members are set by the constructor and then only read until shutdown() releases them, which
// happens on the thread that stops the SDK.
class ToviCenterImpl final : public ToviCenter {
public:
    class ToviThreadPool;

    static constexpr unsigned kWorkerCount = 4;

    // Starts 4 workers, builds the parameters' mediator centre, puts the pool in place of any pool
    // the host injected, takes the log mediator and creates the scheduler. Throws what building
    // throws; the workers already started are then stopped and joined.
    explicit ToviCenterImpl(const std::shared_ptr<ToviParam>& param);
    // Runs shutdown() if it has not run yet.
    ~ToviCenterImpl();

    ToviCenterImpl(const ToviCenterImpl&) = delete;
    ToviCenterImpl& operator=(const ToviCenterImpl&) = delete;

    std::shared_ptr<Tovi>& instanceWithAppId(const std::string& appId, const std::string& appKey,
                                             const std::string& env, const uint32_t& target,
                                             const std::shared_ptr<ToviExtraParam>& extraParam) override;
    std::shared_ptr<Tovi>& instanceWithAppId(const std::string& appId, const std::string& appKey,
                                             const std::string& env,
                                             const std::shared_ptr<ToviExtraParam>& extraParam) override;
    std::shared_ptr<Tovi>& instanceWithAppId(const std::string& appId, const std::string& appKey,
                                             const std::string& env, const uint32_t& target) override;
    std::shared_ptr<Tovi>& instanceWithAppId(const std::string& appId, const std::string& appKey,
                                             const std::string& env) override;

    // Takes every facade out of the registry (which stays empty) and destroys each, outside the
    // registry's lock: a load ended by it may call back into the host, which may ask for a facade.
    void destroyFacades();

    // From now on every task dispatched to the pool is dropped; queued tasks still run.
    void stopAcceptingTasks();
    // Cancels the downloads, shuts the pool down (queued tasks run, the workers are joined; on a
    // worker, the others are joined and that one ends after its task), then releases the scheduler,
    // the log mediator and the parameters. Runs once; later calls return at once.
    void shutdown();

    std::shared_ptr<ToviThreadPool> threadPool;
    std::shared_ptr<ToviParam> param;
    std::shared_ptr<ToviLogMediator> logMediator;
    std::shared_ptr<ToviFileDownloader> fileDownloader;
    // Never set: refused facade requests return a reference to it.
    std::shared_ptr<Tovi> emptyTovi;
    // ToviAppInfo::identifier() to facade; references to its values stay valid until destorySDK.
    std::unordered_map<std::string, std::shared_ptr<Tovi>> tovis;  // guarded by tovisMutex
    // Held while a new facade is built: a concurrent request of any key waits meanwhile.
    std::mutex tovisMutex;

private:
    std::atomic<bool> shutDown_{false};
};
