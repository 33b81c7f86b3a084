#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/load_manager/ToviLoadMode.h"
#include "dalva/DalvaConfig.h"
#include "dalva/DalvaService.h"
#include "dalva/ILocalDataInitListener.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviError.h"
#include "tovi/ToviModel.h"
#include "tovi/ToviParam.h"
#include "tovi/ToviResRefreshListener.h"

// A facade's one link to the remote-configuration client: configures and starts it, answers items
// by resource id (the client's local data first, else a single-key request), the ids of a scene,
// every item at once after a full update, and keeps the custom properties sent with every request
// and the refresh listeners of the full update. Always owned by a shared pointer.
//
// Items are kept by the client under their resource id; one whose "id" names another resource is
// refused wherever it is taken by its key (a single answer, the full data, a scene's entries): the
// local reads answer nothing for it (with a Warn line), the full data leaves it out, and a fetch
// whose answer holds only such an item fails with 1005 "接口返回数据校验失败".
//
// After Destroy no call reaches the released client: local reads answer empty, and requests are
// answered at once, on the calling thread, as the client answers them after its own shutdown (reply
// code dalva::kReplyDestroyed, 3).
class ToviConfigFetchManager : public dalva::ILocalDataInitListener,
                               public std::enable_shared_from_this<ToviConfigFetchManager> {
public:
    using ItemCallback = std::function<void(std::shared_ptr<ToviConfigItem> item, std::shared_ptr<ToviError> error)>;
    using SceneCallback = std::function<void(std::vector<std::string> resIds, std::shared_ptr<ToviError> error)>;
    using ModelsCallback = std::function<void(std::map<std::string, std::shared_ptr<ToviModel>> models)>;

    // Configures and initialises the client.
    ToviConfigFetchManager(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo);
    ~ToviConfigFetchManager() override;
    ToviConfigFetchManager(const ToviConfigFetchManager&) = delete;
    ToviConfigFetchManager& operator=(const ToviConfigFetchManager&) = delete;

    // Registers the listeners with the client and asks for the full data; the refresh listeners hear
    // onResRefreshed when it has arrived.
    void SendInitRequest();

    // Answers the callback exactly once: at once on the calling thread from the local data (except
    // in RealTimeUpdate mode), else on the client's reply thread after a single-key request, with an
    // error of the reply's code (0 included) and the text "fetchConfigWithResId", or 1005 when the
    // answer holds only an item that names another id. Task mode asks for nothing and answers an
    // empty item with error 1004 "接口返回数据为空".
    void fetchConfigWithResId(const std::string& resId, const std::string& taskId, ToviLoadMode mode,
                              ItemCallback callback);
    // The ids of the scene, in scene order. Throws std::invalid_argument ("invalid stoll argument")
    // or std::out_of_range ("stoll argument out of range") for an id that is no signed 64-bit number,
    // before anything is requested.
    void fetchConfigWithSceneId(const std::string& sceneId, SceneCallback callback);
    // Asks for the full data; the completion then gets every item as a model (an empty map when the
    // manager is gone by the time the reply comes).
    void updateAllConfigsWithCompleted(ModelsCallback completion);

    // The item held locally for the id; empty before the client has loaded its local data, and
    // when the item held names another id.
    std::shared_ptr<ToviConfigItem> localConfigForResId(const std::string& resId);
    // Every item held locally, by id; those that name another id are left out.
    std::map<std::string, std::shared_ptr<ToviConfigItem>> allConfigItems();

    void addResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener);
    void removeResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener);

    // Empty texts change nothing; the same key again replaces its value.
    void setCustomPropertyValue(const std::string& value, const std::string& key);
    // Always 30.
    int32_t sampling();

    // Empties the refresh listeners and shuts the client down. Idempotent.
    void Destroy();

    // The client's call once its local data is loaded; any code makes local reads possible.
    void OnLocalDataInitComplete(int32_t errorCode) override;

    // The configuration handed to the client (for tests).
    const dalva::DalvaConfig& dalvaConfigForTesting() const { return dalvaConfig; }

private:
    void fetchConfigWithResId(const std::string& resId, ToviLoadMode mode, ItemCallback callback);
    // As the public one; *refused is set when the item held names another id.
    std::shared_ptr<ToviConfigItem> localConfigForResId(const std::string& resId, bool* refused);
    void makeDalvaConfig();
    void notifyResRefreshed();
    std::shared_ptr<dalva::DalvaService> currentService();
    dalva::DalvaService::Properties currentCustomProperties();

    std::atomic<bool> localDataReady{false};
    std::shared_ptr<ToviParam> param;
    std::shared_ptr<ToviAppInfo> appInfo;
    dalva::DalvaConfig dalvaConfig;
    std::shared_ptr<dalva::DalvaService> service;  // guarded by serviceMutex
    std::map<std::string, std::string> customProperties;  // guarded by customPropertiesMutex
    std::vector<std::shared_ptr<ToviResRefreshListener>> refreshListeners;  // guarded by refreshListenersMutex
    std::mutex refreshListenersMutex;
    std::mutex serviceMutex;
    std::mutex customPropertiesMutex;
};
