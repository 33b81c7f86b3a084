/*
 * Checks a local copy in stages and returns the first failure as an error object, or null when the
 * copy is usable. validate chains the stages: closed flag, version limits, then files. The stages
 * can also be called singly, and each then covers its own question alone.
 */
#include "core/local/ToviLocalResValidator.h"

#include <cmath>

#include "core/mediator/ToviLog.h"
#include "tovi/ToviUtil.h"

namespace {

// Stamps are compared as floating-point seconds with this tolerance.
constexpr double kStampTolerance = 1.1920928955078125e-07;

}  // namespace

ToviLocalResValidator::ToviLocalResValidator(const std::shared_ptr<ToviParam>& param,
                                             const std::shared_ptr<ToviAppInfo>& appInfo)
    : param_(param), appInfo_(appInfo) {}

std::shared_ptr<ToviError> ToviLocalResValidator::makeError(int32_t code, const std::string& text) {
    return std::make_shared<ToviError>(kToviLocalResErrorDomain, code, ToviError::UserInfo{{kToviMessageKey, text}});
}

std::string ToviLocalResValidator::describe(const ToviConfigItem& item) const {
    // appInfo_ may be null; the text then starts with the separator.
    return (appInfo_ ? appInfo_->description() : std::string()) + " : " + item.description();
}

std::shared_ptr<ToviError> ToviLocalResValidator::validate(const std::shared_ptr<ToviConfigItem>& item, bool checkMD5) {
    // Nothing to check is a copy that is not there.
    if (!item) return makeError(FileInvalid, kFileMissingText);
    // The flag and version checks need no file access, so a refused item costs no digest
    // calculation.
    if (std::shared_ptr<ToviError> error = checkOpen(item)) return error;
    if (std::shared_ptr<ToviError> error = checkResVersionWithConfig(item)) return error;
    return checkResFile(item, checkMD5);
}

std::shared_ptr<ToviError> ToviLocalResValidator::checkOpen(const std::shared_ptr<ToviConfigItem>& item) {
    // A null item counts as open here, so validate has to reject null beforehand.
    if (!item || item->close == 0) return nullptr;
    return makeError(Closed, describe(*item) + kClosedText);
}

std::shared_ptr<ToviError> ToviLocalResValidator::checkResVersionWithConfig(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item) return makeError(FileInvalid, kFileMissingText);
    const std::string appVersion = param_ ? param_->appVersion : std::string();
    std::string text;
    // The app version is tested first, and an item failing both limits reports just that text. For
    // the resource version, -1 passes and -2 fails.
    if (!ToviUtil::checkAppVersion(appVersion, item->app_min_ver, item->app_max_ver)) {
        text = describe(*item) + kAppVersionText + item->app_min_ver + kAppVersionTextMiddle + item->app_max_ver +
               kAppVersionTextEnd + appVersion;
    } else if (item->version < kMinimumResVersion) {
        text = describe(*item) + kResVersionText + std::to_string(kMinimumResVersion);
    } else {
        return nullptr;
    }
    TOVI_LOG(VELKLogLevel::Warn, "ToviLocalResValidator::checkResVersionWithConfig", "ToviConfigAnalyzeProcessor: {}",
             text);
    return makeError(VersionRejected, text);
}

std::shared_ptr<ToviError> ToviLocalResValidator::checkResFile(const std::shared_ptr<ToviModel>& model, bool checkMD5) {
    if (!model) return makeError(FileInvalid, kFileMissingText);
    const std::string path = model->getLocalPath();
    const bool isFolder = ToviUtil::isDirectory(path);
    if (!isFolder && !ToviUtil::isFileExist(path)) return makeError(FileInvalid, kFileMissingText);
    if (!checkMD5) return nullptr;

    // A stamp of zero or less counts as not recorded and leads to the digest check. With a
    // recorded stamp of 1000, a current 1000 is accepted without reading the content, while 1001
    // goes on to the digest.
    if (model->fileModifyDate > 0) {
        const double recorded = static_cast<double>(model->fileModifyDate);
        const double current = static_cast<double>(ToviUtil::fileModifiyDateAtPath(path));
        if (std::fabs(recorded - current) < kStampTolerance) return nullptr;
    }
    // A whole resource file is never archive clutter, so it gets the check without exemptions.
    const bool passed = isFolder ? ToviUtil::checkInnerMD5ForFolder(path, model->innerMd5)
                                 : ToviUtil::checkMD5ForFileStrict(path, model->md5);
    // A failed digest shares its code with a missing file, so callers treat both as a copy to
    // replace; the text tells them apart.
    return passed ? nullptr : makeError(FileInvalid, kFileDigestText);
}
