#include "tovi/ToviAppInfo.h"

#include "platform/Platform.h"

ToviAppInfo::ToviAppInfo(const std::string& appId, const std::string& appKey, uint32_t target, const std::string& env,
                         const std::shared_ptr<ToviExtraParam>& extraParam)
    : appId(appId), appKey(appKey), target(target), env(env), extraParam(extraParam) {}

std::string ToviAppInfo::targetName() const { return target == 1 ? "app" : "common"; }

std::string ToviAppInfo::description() const {
    return "appId=" + appId + "_target=" + targetName() + "_env=" + env;
}

std::string ToviAppInfo::identifier() const { return appId + "_" + targetName() + "_" + env; }

std::string ToviAppInfo::directoryName() const {
    const char sep = tovi::platform::kPathSeparator;
    return appId + sep + targetName() + sep + env;
}
