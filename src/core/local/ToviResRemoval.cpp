#include "core/local/ToviResRemoval.h"

#include <algorithm>

#include "core/mediator/ToviDownloadStorageMediator.h"
#include "core/util/ToviFileHelper.h"
#include "platform/Platform.h"
#include "tovi/ToviConfigItem.h"

namespace {

constexpr const char* kLockSuffix = ".lock";

// A path that names an entry of its own: its last component is a real name, so neither a root nor a
// folder reached through "." or "..".
bool namesAnEntry(const std::string& path) {
    const size_t slash = path.find_last_of(std::string("/") + tovi::platform::kPathSeparator);
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return !last.empty() && last != "." && last != "..";
}

std::string resTypeOf(const ToviModel& model) {
    const auto* item = dynamic_cast<const ToviConfigItem*>(&model);
    return item ? item->resType : std::string();
}

}  // namespace

ToviResRemoval::ToviResRemoval(ToviDownloadStorageMediator& layout, const std::shared_ptr<ToviAppInfo>& appInfo,
                               const std::string& resId, const std::string& resType, int version,
                               const std::string& downloadUrl)
    : root_(layout.rootDir(appInfo)) {
    if (!layout.hasInjectedDelegate()) return;
    for (const std::string& path : {layout.downloadPath(appInfo, resId, resType, version, downloadUrl),
                                    layout.encryptedPath(appInfo, resId, resType, version, downloadUrl),
                                    layout.resourceFolder(appInfo, resId, resType, version, downloadUrl)}) {
        if (!namesAnEntry(path)) continue;
        named_.push_back(path);
        named_.push_back(path + kLockSuffix);
    }
}

ToviResRemoval::ToviResRemoval(ToviDownloadStorageMediator& layout, const std::shared_ptr<ToviAppInfo>& appInfo,
                               const ToviModel& model)
    : ToviResRemoval(layout, appInfo, model.id, resTypeOf(model), model.version, model.downloadUrl) {}

bool ToviResRemoval::isNamed(const std::string& path) const {
    return !path.empty() && std::find(named_.begin(), named_.end(), path) != named_.end();
}

bool ToviResRemoval::mayRemove(const std::string& path) const { return isNamed(path) || root_.contains(path); }

bool ToviResRemoval::remove(const std::string& path) const {
    if (isNamed(path)) return ToviFileHelper::removeFileAtPath(path);
    return root_.remove(path);
}
