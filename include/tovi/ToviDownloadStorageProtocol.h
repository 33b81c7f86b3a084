#pragma once

#include <memory>
#include <string>

class ToviAppInfo;

// Decides where a resource lives on disk.
class ToviDownloadStorageProtocol {
public:
    virtual ~ToviDownloadStorageProtocol() {}

    // The file a download is saved to (by default <resource folder>.<the URL's extension>).
    virtual std::string downloadPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                     const std::string& resType, int version, const std::string& downloadUrl) = 0;
    // The file an encrypted download is saved to (by default <resource folder>.resc).
    virtual std::string encryptedPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                      const std::string& resType, int version, const std::string& downloadUrl) = 0;
    // The folder a package is unzipped into (by default <root>/tovi/<app id>/<target>/<env>/<id>_<version>).
    virtual std::string resourceFolder(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                       const std::string& resType, int version, const std::string& downloadUrl) = 0;
    // The file a difference package would be saved to (by default <resource folder>.diff).
    virtual std::string diffPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                 const std::string& resType, int version, const std::string& downloadUrl) = 0;
};
