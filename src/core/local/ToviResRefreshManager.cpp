#include "core/local/ToviResRefreshManager.h"

#include <algorithm>

#include "core/ToviCenterHolder.h"

void ToviResRefreshManager::addListener(const std::shared_ptr<ToviResRefreshListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
    listeners_.push_back(listener);
}

void ToviResRefreshManager::removeListener(const std::shared_ptr<ToviResRefreshListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it != listeners_.end()) listeners_.erase(it);
}

std::vector<std::shared_ptr<ToviResRefreshListener>> ToviResRefreshManager::copyListeners() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_;
}

bool ToviResRefreshManager::differsForListeners(const ToviConfigItem& previous, const ToviConfigItem& current) {
    return previous.version != current.version || previous.close != current.close ||
           previous.fileExtra != current.fileExtra || previous.app_min_ver != current.app_min_ver ||
           previous.app_max_ver != current.app_max_ver;
}

void ToviResRefreshManager::recordModel(const std::shared_ptr<ToviConfigItem>& item, const std::string& resId) {
    if (!item) return;
    auto copy = std::make_shared<ToviConfigItem>(*item);
    std::lock_guard<std::mutex> lock(mutex_);
    lastModels_[resId] = std::move(copy);
}

void ToviResRefreshManager::onResObtained(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item || !item->isVaild()) return;
    std::vector<std::shared_ptr<ToviResRefreshListener>> listeners = copyListeners();
    if (listeners.empty()) return;

    // Copied outside the mutex; the record must not share the object its owner may still change.
    auto copy = std::make_shared<ToviConfigItem>(*item);
    std::shared_ptr<ToviConfigItem> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<ToviConfigItem>& slot = lastModels_[item->id];
        previous = slot;
        slot = copy;
    }

    if (!previous) {
        for (const auto& listener : listeners) {
            // Checked before each call: the unload silences the host's listeners.
            if (ToviCenterHolder::unloading()) return;
            listener->onResAdded(item->id, item);
        }
        return;
    }
    if (differsForListeners(*previous, *copy)) notifyResChanged(item);
}

void ToviResRefreshManager::notifyResChanged(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item) return;
    for (const auto& listener : copyListeners()) {
        if (ToviCenterHolder::unloading()) return;
        listener->onResChanged(item->id, item);
    }
}
