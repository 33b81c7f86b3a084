#pragma once

#include <memory>
#include <string>

#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/local/ToviLocalResManager.h"
#include "core/local/ToviLocalResValidator.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviLocalResStatus.h"
#include "tovi/ToviParam.h"

// Answers Tovi::resStatusWithId: the latest cached item of a resource against the item the
// configuration client holds locally, the cached one validated with its digests. Reads only: it
// removes, pins and locks nothing, so a damaged copy is reported and left to the next lookup.
class ToviLocalResStatusChecker {
public:
    ToviLocalResStatusChecker(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo,
                              const std::shared_ptr<ToviLocalResManager>& localResManager,
                              const std::shared_ptr<ToviConfigFetchManager>& configFetchManager);

    // No cached item: NotDownloaded when the client holds one, else NotFound. A cached version lower
    // than the client's: Outdated, without validation. Equal versions: Current when valid; higher,
    // or no client item: LocalNewer when valid. An invalid copy is FileInvalid (missing or bad file)
    // or Rejected (closed, or outside its version rules).
    ToviLocalResStatus resStatusWithId(const std::string& resId);

private:
    ToviLocalResStatus statusFromValidation(const std::shared_ptr<ToviConfigItem>& item, ToviLocalResStatus proposed);

    std::shared_ptr<ToviParam> param;
    std::shared_ptr<ToviAppInfo> appInfo;
    std::shared_ptr<ToviLocalResManager> localResManager;
    std::shared_ptr<ToviConfigFetchManager> configFetchManager;
    std::shared_ptr<ToviLocalResValidator> validator;
};
