/*
 * Connects the library's configuration calls to the remote client. The constructor fills the
 * client's configuration and initialises it, SendInitRequest registers listeners and starts the
 * full update, and the fetch methods turn replies into items, ids or models. Replies to single-key
 * and full requests serve as signals: their handlers read the client's local data again, so
 * itemForKey checks what they deliver. Three mutexes guard the service pointer, the custom
 * properties and the refresh listeners, and none is held while the client or a listener is called.
 * Destroy takes the service pointer away, and later requests are answered without a client.
 */
#include "core/config_fetch/ToviConfigFetchManager.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/ToviCenterHolder.h"
#include "core/config_fetch/ToviDataChangeListener.h"
#include "core/mediator/ToviLog.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/processor/ToviConfigAnalyzeProcessor.h"
#include "core/util/ToviFileHelper.h"
#include "dalva/DependencyInjector.h"
#include "dalva/LogImpl.h"

namespace {

constexpr int32_t kPresetNumber = 10010;
constexpr int32_t kSampling = 30;
constexpr const char* kSingleReplyText = "fetchConfigWithResId";
constexpr const char* kSceneFailureText = "RequestBatchRemoteDataByScene fail";
constexpr const char* kEmptyConfigText = "接口返回数据为空";
constexpr int kEmptyConfigCode = 1004;

std::map<std::string, std::shared_ptr<ToviModel>> asModels(
    const std::map<std::string, std::shared_ptr<ToviConfigItem>>& items) {
    std::map<std::string, std::shared_ptr<ToviModel>> models;
    for (const auto& entry : items) {
        // Null items are dropped, so whoever receives the map finds no null model in it.
        if (entry.second) models.emplace(entry.first, entry.second);
    }
    return models;
}

// The item kept under the key, or empty. One whose "id" names another resource is refused
// (*refused set): taken as the key's, it would be recorded, and later served, as that other one.
std::shared_ptr<ToviConfigItem> itemForKey(const std::string& key, const std::string& value, bool* refused) {
    auto item = std::make_shared<ToviConfigItem>(value);
    if (item->id == key) return item;
    // The flag is only ever raised here, so a caller that reads it must start it at false. Callers
    // that need just the item pass null.
    if (refused) *refused = true;
    TOVI_LOG(VELKLogLevel::Warn, "ToviConfigFetchManager::itemForKey",
             "configuration item refused: kept under the key {}, it names the id {}", key, item->id);
    return nullptr;
}

// What a fetch answers when the service holds, for the id, only an item that names another one:
// the item does not pass its checks.
std::shared_ptr<ToviError> refusedItemError() {
    return ToviError::errorWithCode(ToviConfigAnalyzeProcessor::kInvalidConfigCode,
                                    ToviConfigAnalyzeProcessor::kInvalidConfigText);
}

// The standard conversion, with the texts hosts see for its two failures.
int64_t sceneNumber(const std::string& sceneId) {
    // The what() text of the library's own exceptions differs between standard library
    // implementations. Throwing the same types again with fixed texts gives hosts one message
    // everywhere. For example "42" gives 42, "abc" ends in invalid_argument, and
    // "9223372036854775808", one above the largest int64_t, ends in out_of_range.
    try {
        return std::stoll(sceneId, nullptr, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoll argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoll argument out of range");
    }
}

std::shared_ptr<ToviError> sceneError(int32_t code) {
    // Zero and negative codes count as success for a scene and give no error; a code of 3 gives an
    // error that carries 3.
    if (code <= 0) return nullptr;
    return std::make_shared<ToviError>(kToviLocalResErrorDomain, code,
                                       ToviError::UserInfo{{kToviLocalizedDescriptionKey, kSceneFailureText}});
}

// What a scene reply hands on: the non-empty keys, in scene order.
void answerScene(const ToviConfigFetchManager::SceneCallback& callback, int32_t code,
                 const std::vector<std::shared_ptr<dalva::DalvaData>>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) {
        // Null entries and empty keys are skipped, while repeated keys stay. Entries with the keys
        // "a", "", "b", "a" give the ids a, b, a.
        if (entry && !entry->key.empty()) ids.push_back(entry->key);
    }
    if (!callback) return;
    // The ids are handed on whatever the code is, so a callback can get ids and an error together.
    callback(std::move(ids), sceneError(code));
}

// The root the storage factory was given, so the client's data lies beside the stores.
std::string kvStorageRootOf(const ToviParam& param) {
    // An existing mediator center decides the root; only without one is it worked out from the
    // parameter and the home directory.
    if (std::shared_ptr<ToviMediatorCenter> center = mediatorsOf(param)) return center->kvStorageRoot;
    return effectiveKvStorageRoot(param.kvStorageRoot, ToviFileHelper::homeDirectory());
}

}  // namespace

ToviConfigFetchManager::ToviConfigFetchManager(const std::shared_ptr<ToviParam>& param_,
                                               const std::shared_ptr<ToviAppInfo>& appInfo_)
    : param(param_), appInfo(appInfo_) {
    // Must come before Init below, which is given the filled dalvaConfig.
    makeDalvaConfig();
    auto log = std::make_shared<dalva::LogImpl>();
    // The sink captures nothing of this manager, so a log line that arrives after the manager is
    // gone touches no dead object. The client's level number is cast as it is, so it is read on
    // the VELKLogLevel scale.
    log->SetLevelLogSink([](int32_t level, const std::string& text) {
        TOVI_LOG(static_cast<VELKLogLevel>(level), "ToviConfigFetchManager::{ctor}::<lambda_1>::operator ()", "{}",
                 text);
    });
    dalva::DependencyInjector injector;
    injector.log = log;
    service = std::make_shared<dalva::DalvaService>();
    service->Init(kvStorageRootOf(*param), dalvaConfig, injector);
}

ToviConfigFetchManager::~ToviConfigFetchManager() = default;

void ToviConfigFetchManager::makeDalvaConfig() {
    dalvaConfig = dalva::DalvaConfig();
    dalvaConfig.appKey = appInfo->appKey;
    dalvaConfig.presetNumber = kPresetNumber;
    // The target is reduced to a flag: 0 stays 0, and every other value, such as 5, becomes 1.
    dalvaConfig.targetFlag = appInfo->target != 0 ? 1 : 0;
    dalvaConfig.appId = appInfo->appId;
    // Two environment names are translated, "test" to "1" and "online" to an empty text; another
    // name such as "pre" is passed on unchanged.
    if (appInfo->env == "test") {
        dalvaConfig.environment = "1";
    } else if (appInfo->env == "online") {
        dalvaConfig.environment = "";
    } else {
        dalvaConfig.environment = appInfo->env;
    }
    dalvaConfig.configNumber = param->dalvaConfigNumber;
    dalvaConfig.primaryDeviceId = param->vorim;
    dalvaConfig.secondaryDeviceId = param->vorim;
    dalvaConfig.appVersion = param->appVersion;
    dalvaConfig.systemVersion = param->systemVersion;
    const int32_t mode = param->dalvaConfigMode;
    // Only modes 1 and 2 reach the client as given; 0, 3 or -1 all become 0.
    dalvaConfig.configMode = (mode == 1 || mode == 2) ? mode : 0;
    dalvaConfig.configFlag = param->dalvaConfigFlag;
}

std::shared_ptr<dalva::DalvaService> ToviConfigFetchManager::currentService() {
    std::lock_guard<std::mutex> lock(serviceMutex);
    // The returned copy keeps the client object alive through the caller's use of it, even if
    // Destroy empties the member in the meantime. It is null after Destroy, so callers have to
    // check it.
    return service;
}

dalva::DalvaService::Properties ToviConfigFetchManager::currentCustomProperties() {
    std::lock_guard<std::mutex> lock(customPropertiesMutex);
    // A copy goes out with each request, so a property set afterwards counts from the next request
    // on.
    return customProperties;
}

void ToviConfigFetchManager::SendInitRequest() {
    std::shared_ptr<dalva::DalvaService> client = currentService();
    if (client) {
        client->AddDataChangeListener(std::make_shared<ToviDataChangeListener>());
        // shared_from_this throws std::bad_weak_ptr while no shared pointer owns the object, so
        // this registration cannot be moved into the constructor.
        client->AddLocalDataInitListener(shared_from_this());
    }
    // The weak pointer keeps a pending request from prolonging the manager's life; if the manager
    // is gone when the reply comes, no refresh listener is told.
    std::weak_ptr<ToviConfigFetchManager> weakSelf = shared_from_this();
    updateAllConfigsWithCompleted([weakSelf](std::map<std::string, std::shared_ptr<ToviModel>>) {
        if (auto self = weakSelf.lock()) self->notifyResRefreshed();
    });
}

void ToviConfigFetchManager::notifyResRefreshed() {
    std::vector<std::shared_ptr<ToviResRefreshListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(refreshListenersMutex);
        // Listeners are called from this copy with the mutex free, so one may add or remove
        // listeners from within onResRefreshed without a deadlock. A listener removed during the
        // round can still be called in that round.
        listeners = refreshListeners;
    }
    for (const auto& listener : listeners) {
        // Checked before each call: the unload silences the host's listeners.
        if (ToviCenterHolder::unloading()) return;
        // The items are read anew for each listener, so each gets a map of its own, and one called
        // after Destroy gets an empty map.
        if (listener) listener->onResRefreshed(asModels(allConfigItems()));
    }
}

std::shared_ptr<ToviConfigItem> ToviConfigFetchManager::localConfigForResId(const std::string& resId) {
    return localConfigForResId(resId, nullptr);
}

std::shared_ptr<ToviConfigItem> ToviConfigFetchManager::localConfigForResId(const std::string& resId, bool* refused) {
    // This flag holds back reads by id only; allConfigItems asks the client without looking at it.
    if (!localDataReady.load()) return nullptr;
    std::shared_ptr<dalva::DalvaService> client = currentService();
    if (!client) return nullptr;
    std::shared_ptr<dalva::DalvaData> data = client->SyncGetDalvaDataByKey(resId);
    // No data or an empty value means there is no item. That is not a refusal, so *refused keeps
    // the value it came with.
    if (!data || data->value.empty()) return nullptr;
    return itemForKey(resId, data->value, refused);
}

std::map<std::string, std::shared_ptr<ToviConfigItem>> ToviConfigFetchManager::allConfigItems() {
    std::map<std::string, std::shared_ptr<ToviConfigItem>> items;
    std::shared_ptr<dalva::DalvaService> client = currentService();
    if (!client) return items;
    for (const auto& entry : client->SyncGetDalvaAllDataMap()) {
        std::shared_ptr<ToviConfigItem> item =
            itemForKey(entry.first, entry.second ? entry.second->value : std::string(), nullptr);
        if (item) items[entry.first] = std::move(item);
    }
    return items;
}

void ToviConfigFetchManager::fetchConfigWithResId(const std::string& resId, const std::string& /*taskId*/,
                                                  ToviLoadMode mode, ItemCallback callback) {
    if (mode == ToviLoadMode::Task) {
        // A task's item is never asked of the service; the step still needs its one answer.
        if (callback) callback(nullptr, ToviError::errorWithCode(kEmptyConfigCode, kEmptyConfigText));
        return;
    }
    fetchConfigWithResId(resId, mode, std::move(callback));
}

void ToviConfigFetchManager::fetchConfigWithResId(const std::string& resId, ToviLoadMode mode, ItemCallback callback) {
    if (mode != ToviLoadMode::RealTimeUpdate) {
        // A refused local item counts as none: the service is asked, it may answer right now.
        if (std::shared_ptr<ToviConfigItem> item = localConfigForResId(resId)) {
            // The callback runs before the fetch returns, so a caller must not hold a lock that
            // its callback also takes.
            if (callback) callback(item, nullptr);
            return;
        }
    }
    std::weak_ptr<ToviConfigFetchManager> weakSelf = shared_from_this();
    auto reply = [weakSelf, resId, callback](int32_t code, int32_t, const std::vector<std::shared_ptr<dalva::DalvaData>>&) {
        std::shared_ptr<ToviConfigFetchManager> self = weakSelf.lock();
        if (!self) return;
        bool refused = false;
        // The entries in the reply are not used; the item is read back from the client's local
        // data and so passes the same id check as a local hit.
        std::shared_ptr<ToviConfigItem> item = self->localConfigForResId(resId, &refused);
        if (!callback) return;
        // A refusal is reported only when the request itself succeeded. With code 5 and a refused
        // item, the callback gets a null item and an error made from 5.
        if (code == 0 && refused) {
            callback(nullptr, refusedItemError());
            return;
        }
        // Item and error are independent here: after a failed request the item held locally is
        // still delivered beside the error. A receiver should therefore look at the item and not
        // take an error to mean that there is none.
        callback(item, ToviError::errorWithCode(code, kSingleReplyText));
    };
    std::shared_ptr<dalva::DalvaService> client = currentService();
    if (!client) {
        // Destroyed: answered as the client answers requests after its own shutdown.
        reply(dalva::kReplyDestroyed, 0, {});
        return;
    }
    client->RequestSingleRemoteDataByKey(resId, currentCustomProperties(), std::move(reply));
}

void ToviConfigFetchManager::fetchConfigWithSceneId(const std::string& sceneId, SceneCallback callback) {
    // Converted before anything else, so a bad id throws straight out of this call and the
    // callback is not run.
    const int64_t number = sceneNumber(sceneId);
    // The reply holds the callback only, so a scene is answered also after the manager is gone.
    auto reply = [callback](int32_t code, int32_t, const std::vector<std::shared_ptr<dalva::DalvaData>>& entries) {
        answerScene(callback, code, entries);
    };
    std::shared_ptr<dalva::DalvaService> client = currentService();
    if (!client) {
        reply(dalva::kReplyDestroyed, 0, {});
        return;
    }
    client->RequestBatchRemoteDataByScene(number, currentCustomProperties(), std::move(reply));
}

void ToviConfigFetchManager::updateAllConfigsWithCompleted(ModelsCallback completion) {
    std::weak_ptr<ToviConfigFetchManager> weakSelf = shared_from_this();
    auto reply = [weakSelf, completion](int32_t, int32_t, const std::vector<std::shared_ptr<dalva::DalvaData>>&) {
        std::shared_ptr<ToviConfigFetchManager> self = weakSelf.lock();
        if (!self) {
            // The manager is gone (its facade was released): the host still hears the end, with
            // nothing, as a destroyed facade answers.
            if (completion) completion({});
            return;
        }
        // The reply code is not consulted: after a failed update the completion gets whatever the
        // client holds locally.
        std::map<std::string, std::shared_ptr<ToviConfigItem>> items = self->allConfigItems();
        if (!completion) return;
        completion(asModels(items));
    };
    std::shared_ptr<dalva::DalvaService> client = currentService();
    if (!client) {
        // Run directly, the reply finds no client in allConfigItems either, so the completion gets
        // an empty map before this method returns.
        reply(dalva::kReplyDestroyed, 0, {});
        return;
    }
    client->RequestFullRemoteData(currentCustomProperties(), std::move(reply));
}

void ToviConfigFetchManager::addResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(refreshListenersMutex);
    // Listeners are compared by pointer. Adding one twice leaves a single entry, so it hears each
    // refresh once.
    if (std::find(refreshListeners.begin(), refreshListeners.end(), listener) != refreshListeners.end()) return;
    refreshListeners.push_back(listener);
}

void ToviConfigFetchManager::removeResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(refreshListenersMutex);
    refreshListeners.erase(std::remove(refreshListeners.begin(), refreshListeners.end(), listener),
                           refreshListeners.end());
}

void ToviConfigFetchManager::setCustomPropertyValue(const std::string& value, const std::string& key) {
    if (value.empty() || key.empty()) return;
    std::lock_guard<std::mutex> lock(customPropertiesMutex);
    customProperties[key] = value;
}

int32_t ToviConfigFetchManager::sampling() { return kSampling; }

void ToviConfigFetchManager::Destroy() {
    // Released after the lock: the last reference to a host's listener runs the host's destructor.
    std::vector<std::shared_ptr<ToviResRefreshListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(refreshListenersMutex);
        listeners.swap(refreshListeners);
    }
    listeners.clear();
    std::shared_ptr<dalva::DalvaService> client;
    {
        std::lock_guard<std::mutex> lock(serviceMutex);
        // Taking the pointer out under the lock lets only one of several concurrent calls obtain
        // the client; the others find null and skip the shutdown.
        client = std::move(service);
        service.reset();
    }
    // serviceMutex is free again by now, so code that the shutdown triggers can call
    // currentService without a deadlock.
    if (client) client->Destroy();
}

void ToviConfigFetchManager::OnLocalDataInitComplete(int32_t errorCode) {
    // Nothing sets the flag back to false; after Destroy it is the null client that makes local
    // reads answer empty.
    localDataReady.store(true);
    TOVI_LOG(VELKLogLevel::Info, "ToviConfigFetchManager::OnLocalDataInitComplete",
             "OnLocalDataInitComplete error_code: {}", errorCode);
}
