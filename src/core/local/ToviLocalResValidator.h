#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviError.h"
#include "tovi/ToviModel.h"
#include "tovi/ToviParam.h"

// Decides whether a local copy may be used. Every answer is an error in "ToviLocalResErrorDomain"
// with its text under "message" (empty: valid): code 1 the item is closed, code 2 the app version
// or the resource version is outside the item's limits, code 3 the local file or folder is missing
// or fails its digest. Holds no lock and changes no file; callers that need a stable file take the
// cross-process lock first.
class ToviLocalResValidator {
public:
    // Code 1, 2 and 3 and the texts they carry.
    enum Code : int32_t { Closed = 1, VersionRejected = 2, FileInvalid = 3 };
    static constexpr const char* kClosedText = "关闭";
    static constexpr const char* kAppVersionText = "不可用，App版本不在资源适用的区间内, 限制区间 = ";
    static constexpr const char* kAppVersionTextMiddle = "~";
    static constexpr const char* kAppVersionTextEnd = ", App版本号 = ";
    static constexpr const char* kResVersionText = "不可用，资源版本低于最低版本限制, 限制版本号 = ";
    static constexpr const char* kFileMissingText = "本地文件不存在";
    static constexpr const char* kFileDigestText = "本地文件MD5校验失败";
    // The lowest resource version a copy may have.
    static constexpr int kMinimumResVersion = -1;

    ToviLocalResValidator(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo);

    // The closed flag, then checkResVersionWithConfig, then checkResFile; the first failure answers.
    // A closed item fails with code 1 whatever its files, without a log line.
    std::shared_ptr<ToviError> validate(const std::shared_ptr<ToviConfigItem>& item, bool checkMD5);
    // The closed flag alone: code 1 for a closed item, else empty. No log line.
    std::shared_ptr<ToviError> checkOpen(const std::shared_ptr<ToviConfigItem>& item);
    // The app version against the item's inclusive range (an empty bound never fails), then the
    // resource version against -1. A failure is logged at Warn and answered with code 2.
    std::shared_ptr<ToviError> checkResVersionWithConfig(const std::shared_ptr<ToviConfigItem>& item);
    // The model's local path must be a readable file or a folder; with checkMD5 a folder must match
    // every inner digest and a file its md5, unless the model's modification stamp equals the
    // path's (the file is then not read). Code 3 otherwise.
    std::shared_ptr<ToviError> checkResFile(const std::shared_ptr<ToviModel>& model, bool checkMD5);

    // An error of this validator's domain with the text under "message".
    static std::shared_ptr<ToviError> makeError(int32_t code, const std::string& text);

private:
    // "<app description> : <item description>", the head of the code 1 and 2 texts.
    std::string describe(const ToviConfigItem& item) const;

    std::shared_ptr<ToviParam> param_;
    std::shared_ptr<ToviAppInfo> appInfo_;
};
