#include "tovi/Tovi.h"

#include <utility>

#include "core/ToviCenterHolder.h"
#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/load_manager/ToviLoadMode.h"
#include "core/load_manager/ToviResBatchLoader.h"
#include "core/load_manager/ToviResLoader.h"
#include "core/load_manager/ToviSceneResLoader.h"
#include "core/local/ToviLocalResManager.h"
#include "core/local/ToviLocalResStatusChecker.h"
#include "tovi/ToviErrorCodes.h"

namespace {

// The host's callback as the components get it: silenced from the start of the unload on, when the
// host's objects may be going away; an empty one stays empty.
template <typename... Args>
std::function<void(Args...)> silencedAtUnload(std::function<void(Args...)> callback) {
    if (!callback) return nullptr;
    return [callback = std::move(callback)](Args... args) {
        if (ToviCenterHolder::unloading()) return;
        callback(std::move(args)...);
    };
}

std::shared_ptr<ToviError> destroyedError() {
    return ToviError::errorWithCode(kToviErrorCodeFacadeDestroyed, kToviFacadeDestroyedText);
}

template <typename T>
std::shared_ptr<T> load(const std::shared_ptr<T>& member) {
    return std::atomic_load(&member);
}

template <typename T>
std::shared_ptr<T> take(std::shared_ptr<T>& member) {
    return std::atomic_exchange(&member, std::shared_ptr<T>());
}

// A destroyed facade's batch: every resource fails with 1102.
void completeDestroyedBatch(const std::vector<std::string>& resIds, const Tovi::BatchCompletedBlock& completion) {
    std::map<std::string, std::shared_ptr<ToviError>> errors;
    for (const std::string& resId : resIds) errors[resId] = destroyedError();
    if (resIds.empty()) errors[""] = destroyedError();
    ToviResBatchLoader::callBatchCompletedBlock(completion, errors, {});
}

}  // namespace

Tovi::Tovi(const std::shared_ptr<ToviParam>& param_, const std::shared_ptr<ToviAppInfo>& appInfo_)
    : param(param_), appInfo(appInfo_) {
    configFetchManager = std::make_shared<ToviConfigFetchManager>(param, appInfo);
    localResManager = std::make_shared<ToviLocalResManager>(param, appInfo);
    configFetchManager->SendInitRequest();
    resLoader = std::make_shared<ToviResLoader>(param, appInfo, localResManager, configFetchManager);
    batchLoader = std::make_shared<ToviResBatchLoader>(param, resLoader);
    sceneLoader = std::make_shared<ToviSceneResLoader>(param, appInfo, configFetchManager, batchLoader);
    localResStatusChecker =
        std::make_shared<ToviLocalResStatusChecker>(param, appInfo, localResManager, configFetchManager);
    configFetchManager->addResRefreshListener(localResManager);
}

Tovi::Tovi(const Tovi& other)
    : param(load(other.param)),
      appInfo(load(other.appInfo)),
      configFetchManager(load(other.configFetchManager)),
      resLoader(load(other.resLoader)),
      batchLoader(load(other.batchLoader)),
      sceneLoader(load(other.sceneLoader)),
      localResManager(load(other.localResManager)),
      localResStatusChecker(load(other.localResStatusChecker)) {}

Tovi::Tovi(Tovi&& other) noexcept
    : param(take(other.param)),
      appInfo(take(other.appInfo)),
      configFetchManager(take(other.configFetchManager)),
      resLoader(take(other.resLoader)),
      batchLoader(take(other.batchLoader)),
      sceneLoader(take(other.sceneLoader)),
      localResManager(take(other.localResManager)),
      localResStatusChecker(take(other.localResStatusChecker)) {}

Tovi& Tovi::operator=(const Tovi& other) {
    if (this != &other) {
        Tovi copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Tovi& Tovi::operator=(Tovi&& other) noexcept {
    if (this != &other) {
        std::atomic_store(&param, take(other.param));
        std::atomic_store(&appInfo, take(other.appInfo));
        std::atomic_store(&configFetchManager, take(other.configFetchManager));
        std::atomic_store(&resLoader, take(other.resLoader));
        std::atomic_store(&batchLoader, take(other.batchLoader));
        std::atomic_store(&sceneLoader, take(other.sceneLoader));
        std::atomic_store(&localResManager, take(other.localResManager));
        std::atomic_store(&localResStatusChecker, take(other.localResStatusChecker));
    }
    return *this;
}

// Members go in reverse order of declaration; the configuration client stays up (Destroy ends it).
Tovi::~Tovi() = default;

void Tovi::Destroy() {
    std::shared_ptr<ToviParam> oldParam = take(param);
    std::shared_ptr<ToviAppInfo> oldAppInfo = take(appInfo);
    std::shared_ptr<ToviConfigFetchManager> fetchManager = take(configFetchManager);
    std::shared_ptr<ToviLocalResManager> local = take(localResManager);
    std::shared_ptr<ToviResLoader> loader = take(resLoader);
    std::shared_ptr<ToviResBatchLoader> batch = take(batchLoader);
    std::shared_ptr<ToviSceneResLoader> scene = take(sceneLoader);
    std::shared_ptr<ToviLocalResStatusChecker> checker = take(localResStatusChecker);
    // Every load still waiting ends now, so no batch waits for ever and no host waits in vain.
    if (batch) batch->cancelAll();
    if (loader) loader->cancelAll();
    if (scene) scene->cancelAll();
    oldParam.reset();
    oldAppInfo.reset();
    if (fetchManager) {
        fetchManager->Destroy();
        fetchManager.reset();
    }
    local.reset();
    loader.reset();
    batch.reset();
    scene.reset();
    checker.reset();
}

void Tovi::loadInMode(const std::string& resId, const std::string& taskId, ToviLoadMode mode, ProgressBlock progress,
                      CompletedBlock completion) {
    std::shared_ptr<ToviResLoader> loader = load(resLoader);
    if (!loader) {
        if (completion) completion(false, destroyedError(), nullptr);
        return;
    }
    loader->loadWithResId(resId, taskId, nullptr, mode, silencedAtUnload(std::move(progress)),
                          silencedAtUnload(std::move(completion)));
}

void Tovi::loadWithId(const std::string& resId, ProgressBlock progress, CompletedBlock completion) {
    loadInMode(resId, "", ToviLoadMode::Lock, std::move(progress), std::move(completion));
}

void Tovi::loadLatestWithId(const std::string& resId, ProgressBlock progress, CompletedBlock completion) {
    loadInMode(resId, "", ToviLoadMode::Update, std::move(progress), std::move(completion));
}

void Tovi::loadRealtimeLatestWithId(const std::string& resId, ProgressBlock progress, CompletedBlock completion) {
    loadInMode(resId, "", ToviLoadMode::RealTimeUpdate, std::move(progress), std::move(completion));
}

void Tovi::preloadLatestWithId(const std::string& resId, ProgressBlock progress, CompletedBlock completion) {
    loadInMode(resId, "", ToviLoadMode::Preload, std::move(progress), std::move(completion));
}

void Tovi::loadSpecificWithResId(const std::string& resId, const std::string& taskId, ProgressBlock progress,
                                 CompletedBlock completion) {
    loadInMode(resId, taskId, ToviLoadMode::Task, std::move(progress), std::move(completion));
}

void Tovi::fetchResConfigWithId(const std::string& resId, CompletedBlock completion) {
    std::shared_ptr<ToviResLoader> loader = load(resLoader);
    if (!loader) {
        if (completion) completion(false, destroyedError(), nullptr);
        return;
    }
    completion = silencedAtUnload(std::move(completion));
    loader->fetchConfigWithId(resId, [completion](bool success, std::shared_ptr<ToviError> error,
                                                  std::shared_ptr<ToviModel> model) {
        if (!completion) return;
        if (error) {
            completion(false, error, nullptr);
        } else {
            completion(success, nullptr, model);
        }
    });
}

std::shared_ptr<ToviModel> Tovi::fetchedResConfigWithId(const std::string& resId) {
    std::shared_ptr<ToviResLoader> loader = load(resLoader);
    return loader ? loader->fetchedResConfigWithId(resId) : nullptr;
}

bool Tovi::cancelDownloadWithId(const std::string& resId) {
    std::shared_ptr<ToviResLoader> loader = load(resLoader);
    return loader ? loader->cancelDownloadWithId(resId) : false;
}

void Tovi::batchInMode(const std::vector<std::string>& resIds, ToviLoadMode mode, BatchProgressBlock progress,
                       BatchCompletedBlock completion) {
    std::shared_ptr<ToviResBatchLoader> batch = load(batchLoader);
    if (!batch) {
        completeDestroyedBatch(resIds, completion);
        return;
    }
    batch->loadWithIds(resIds, mode, silencedAtUnload(std::move(progress)), silencedAtUnload(std::move(completion)));
}

void Tovi::batchLoadWithIds(const std::vector<std::string>& resIds, BatchProgressBlock progress,
                            BatchCompletedBlock completion) {
    batchInMode(resIds, ToviLoadMode::Lock, std::move(progress), std::move(completion));
}

void Tovi::batchLoadLatestWithIds(const std::vector<std::string>& resIds, BatchProgressBlock progress,
                                  BatchCompletedBlock completion) {
    batchInMode(resIds, ToviLoadMode::Update, std::move(progress), std::move(completion));
}

void Tovi::prebatchLoadLatestWithIds(const std::vector<std::string>& resIds, BatchProgressBlock progress,
                                     BatchCompletedBlock completion) {
    batchInMode(resIds, ToviLoadMode::Preload, std::move(progress), std::move(completion));
}

void Tovi::batchLoadSpecificWithResAndTaskIdMap(std::map<std::string, std::string> resAndTaskIds,
                                                BatchProgressBlock progress, BatchCompletedBlock completion) {
    std::shared_ptr<ToviResBatchLoader> batch = load(batchLoader);
    if (!batch) {
        std::vector<std::string> resIds;
        for (const auto& entry : resAndTaskIds) resIds.push_back(entry.first);
        completeDestroyedBatch(resIds, completion);
        return;
    }
    batch->loadSpecificWithResAndTaskIdMap(resAndTaskIds, silencedAtUnload(std::move(progress)),
                                           silencedAtUnload(std::move(completion)));
}

void Tovi::batchFetchResConfigWithIds(const std::vector<std::string>& resIds, BatchCompletedBlock completion) {
    std::shared_ptr<ToviResBatchLoader> batch = load(batchLoader);
    if (!batch) {
        completeDestroyedBatch(resIds, completion);
        return;
    }
    batch->fetchResConfigWithIds(resIds, silencedAtUnload(std::move(completion)));
}

void Tovi::sceneInMode(const std::string& sceneId, ToviLoadMode mode, BatchProgressBlock progress,
                       BatchCompletedBlock completion) {
    std::shared_ptr<ToviSceneResLoader> scene = load(sceneLoader);
    if (!scene) {
        completeDestroyedBatch({}, completion);
        return;
    }
    scene->loadWithSceneId(sceneId, mode, silencedAtUnload(std::move(progress)),
                           silencedAtUnload(std::move(completion)));
}

void Tovi::batchLoadWithSceneId(const std::string& sceneId, BatchProgressBlock progress,
                                BatchCompletedBlock completion) {
    sceneInMode(sceneId, ToviLoadMode::Lock, std::move(progress), std::move(completion));
}

void Tovi::batchLoadLatestWithSceneId(const std::string& sceneId, BatchProgressBlock progress,
                                      BatchCompletedBlock completion) {
    sceneInMode(sceneId, ToviLoadMode::Update, std::move(progress), std::move(completion));
}

std::shared_ptr<ToviModel> Tovi::localResWithId(const std::string& resId, const std::string& taskId,
                                                ToviLoadMode mode, bool checkMd5, int* /*errorCode*/) {
    if (resId.empty()) return nullptr;
    std::shared_ptr<ToviLocalResManager> local = load(localResManager);
    return local ? local->localResWithId(resId, taskId, mode, checkMd5) : nullptr;
}

std::shared_ptr<ToviModel> Tovi::resWithId(const std::string& resId) { return resWithId(resId, true); }

std::shared_ptr<ToviModel> Tovi::resWithId(const std::string& resId, bool checkMd5) {
    return localResWithId(resId, "", ToviLoadMode::Lock, checkMd5, nullptr);
}

std::shared_ptr<ToviModel> Tovi::resWithId(const std::string& resId, bool checkMd5, int* errorCode) {
    return localResWithId(resId, "", ToviLoadMode::Lock, checkMd5, errorCode);
}

std::shared_ptr<ToviModel> Tovi::latestResWithId(const std::string& resId) { return latestResWithId(resId, true); }

std::shared_ptr<ToviModel> Tovi::latestResWithId(const std::string& resId, bool checkMd5) {
    return localResWithId(resId, "", ToviLoadMode::Update, checkMd5, nullptr);
}

std::shared_ptr<ToviModel> Tovi::specificResWithResId(const std::string& resId, const std::string& taskId) {
    return specificResWithResId(resId, taskId, true);
}

std::shared_ptr<ToviModel> Tovi::specificResWithResId(const std::string& resId, const std::string& taskId,
                                                      bool checkMd5) {
    return localResWithId(resId, taskId, ToviLoadMode::Task, checkMd5, nullptr);
}

bool Tovi::isValidResFileWithModel(const std::shared_ptr<ToviModel>& model) {
    std::shared_ptr<ToviLocalResManager> local = load(localResManager);
    return local ? local->isValidResFileWithModel(model) : false;
}

ToviLocalResStatus Tovi::resStatusWithId(const std::string& resId) {
    std::shared_ptr<ToviLocalResStatusChecker> checker = load(localResStatusChecker);
    return checker ? checker->resStatusWithId(resId) : ToviLocalResStatus::NotFound;
}

void Tovi::unlockWithId(const std::string& resId) {
    if (std::shared_ptr<ToviLocalResManager> local = load(localResManager)) local->unLockWithId(resId);
}

void Tovi::deleteAll() {
    if (std::shared_ptr<ToviLocalResManager> local = load(localResManager)) local->deleteAll();
}

void Tovi::deleteWithId(const std::string& resId) {
    if (std::shared_ptr<ToviLocalResManager> local = load(localResManager)) local->deleteWithId(resId);
}

void Tovi::deleteWithModel(const std::shared_ptr<ToviModel>& model) {
    if (std::shared_ptr<ToviLocalResManager> local = load(localResManager)) local->deleteWithModel(model);
}

void Tovi::addResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener) {
    if (std::shared_ptr<ToviLocalResManager> local = load(localResManager)) local->addResRefreshListener(listener);
    if (std::shared_ptr<ToviConfigFetchManager> fetch = load(configFetchManager)) fetch->addResRefreshListener(listener);
}

void Tovi::removeResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener) {
    if (std::shared_ptr<ToviLocalResManager> local = load(localResManager)) local->removeResRefreshListener(listener);
    if (std::shared_ptr<ToviConfigFetchManager> fetch = load(configFetchManager)) {
        fetch->removeResRefreshListener(listener);
    }
}

std::map<std::string, std::shared_ptr<ToviConfigItem>> Tovi::allToviConfigDict() {
    std::shared_ptr<ToviConfigFetchManager> fetch = load(configFetchManager);
    return fetch ? fetch->allConfigItems() : std::map<std::string, std::shared_ptr<ToviConfigItem>>();
}

void Tovi::updateAllConfigsWithCompleted(ModelsBlock completion) {
    std::shared_ptr<ToviConfigFetchManager> fetch = load(configFetchManager);
    if (!fetch) {
        if (completion) completion({});
        return;
    }
    fetch->updateAllConfigsWithCompleted(silencedAtUnload(std::move(completion)));
}

void Tovi::setCustomPropertyValue(const std::string& value, const std::string& key) {
    if (std::shared_ptr<ToviConfigFetchManager> fetch = load(configFetchManager)) fetch->setCustomPropertyValue(value, key);
}

int Tovi::sampling() {
    std::shared_ptr<ToviConfigFetchManager> fetch = load(configFetchManager);
    return fetch ? fetch->sampling() : 30;
}
