#pragma once

#include <memory>
#include <string>

class ToviAppInfo;

// Decides where a resource lives on disk.
class ToviDownloadStorageProtocol {
public:
    virtual ~ToviDownloadStorageProtocol() {}

    virtual std::string downloadPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                     const std::string& resType, int version, const std::string& downloadUrl) = 0;
    virtual std::string encryptedPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                      const std::string& resType, int version, const std::string& downloadUrl) = 0;
    virtual std::string resourceFolder(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                       const std::string& resType, int version, const std::string& downloadUrl) = 0;
    virtual std::string diffPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                 const std::string& resType, int version, const std::string& downloadUrl) = 0;
};
