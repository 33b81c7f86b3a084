#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovi/ToviConfigItem.h"
#include "tovi/ToviResRefreshListener.h"

// Remembers the last configuration item obtained for each resource id and tells the listeners when
// an id is seen for the first time (onResAdded) and when a newly obtained item differs from the last
// one in version, close flag, extra text or app version range (onResChanged). Records are copies, so
// a later change made to the obtained object itself is still seen as a change. Listeners are called
// on a copy of the list, never under the mutex, so a listener may add or remove listeners.
class ToviResRefreshManager {
public:
    ToviResRefreshManager() = default;
    ToviResRefreshManager(const ToviResRefreshManager&) = delete;
    ToviResRefreshManager& operator=(const ToviResRefreshManager&) = delete;

    // An empty pointer or one already registered is ignored.
    void addListener(const std::shared_ptr<ToviResRefreshListener>& listener);
    // Removes the registration of that object, if any.
    void removeListener(const std::shared_ptr<ToviResRefreshListener>& listener);

    // Records the item and notifies. An invalid item, or one obtained while no listener is
    // registered, is neither recorded nor notified. The lookup of the previous record and the new
    // record are one step, so two calls for one new id give one onResAdded.
    void onResObtained(const std::shared_ptr<ToviConfigItem>& item);
    // onResChanged(id, item) to every listener registered now.
    void notifyResChanged(const std::shared_ptr<ToviConfigItem>& item);
    // Stores a copy of the item as the last one of resId.
    void recordModel(const std::shared_ptr<ToviConfigItem>& item, const std::string& resId);

private:
    std::vector<std::shared_ptr<ToviResRefreshListener>> copyListeners();
    // Whether the fields the listeners hear of differ.
    static bool differsForListeners(const ToviConfigItem& previous, const ToviConfigItem& current);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ToviConfigItem>> lastModels_;  // guarded by mutex_
    std::vector<std::shared_ptr<ToviResRefreshListener>> listeners_;     // guarded by mutex_
};
