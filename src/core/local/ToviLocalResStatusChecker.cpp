/*
 * Compares the version cached on the device with the one the configuration client holds and turns
 * the result into a status. The comparison proposes a status, and statusFromValidation confirms it
 * or replaces it with the reason the copy is unusable.
 */
#include "core/local/ToviLocalResStatusChecker.h"

ToviLocalResStatusChecker::ToviLocalResStatusChecker(const std::shared_ptr<ToviParam>& param_,
                                                     const std::shared_ptr<ToviAppInfo>& appInfo_,
                                                     const std::shared_ptr<ToviLocalResManager>& localResManager_,
                                                     const std::shared_ptr<ToviConfigFetchManager>& configFetchManager_)
    : param(param_),
      appInfo(appInfo_),
      localResManager(localResManager_),
      configFetchManager(configFetchManager_),
      validator(std::make_shared<ToviLocalResValidator>(param_, appInfo_)) {}

ToviLocalResStatus ToviLocalResStatusChecker::resStatusWithId(const std::string& resId) {
    std::shared_ptr<ToviConfigItem> remote = configFetchManager->localConfigForResId(resId);
    // Update mode selects the latest item and ignores pins, so a pinned older version does not
    // affect the status. The task id is unused in this mode.
    std::shared_ptr<ToviConfigItem> local = localResManager->configForMode(resId, "", ToviLoadMode::Update);
    if (!local) return remote ? ToviLocalResStatus::NotDownloaded : ToviLocalResStatus::NotFound;
    if (!remote) return statusFromValidation(local, ToviLocalResStatus::LocalNewer);
    // Cached 3 against remote 5 is Outdated even if the files of 3 are gone, since a download is
    // due either way.
    if (local->version < remote->version) return ToviLocalResStatus::Outdated;
    if (local->version == remote->version) return statusFromValidation(local, ToviLocalResStatus::Current);
    return statusFromValidation(local, ToviLocalResStatus::LocalNewer);
}

ToviLocalResStatus ToviLocalResStatusChecker::statusFromValidation(const std::shared_ptr<ToviConfigItem>& item,
                                                                   ToviLocalResStatus proposed) {
    std::shared_ptr<ToviError> error = validator->validate(item, true);
    if (!error) return proposed;
    // Codes 1 and 2 both become Rejected.
    return error->code() == ToviLocalResValidator::FileInvalid ? ToviLocalResStatus::FileInvalid
                                                                : ToviLocalResStatus::Rejected;
}
