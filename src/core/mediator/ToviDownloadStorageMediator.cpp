#include "core/mediator/ToviDownloadStorageMediator.h"

#include "core/mediator/ToviLog.h"
#include "core/util/ToviFileHelper.h"
#include "platform/Platform.h"

namespace {

constexpr size_t kMaxExtensionLength = 16;

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

ToviDownloadStorageMediator::ToviDownloadStorageMediator(const std::shared_ptr<ToviDownloadStorageProtocol>& delegate,
                                                         const std::string& downloadStorageRoot)
    : baseDirectory_(downloadStorageRoot.empty() ? ToviFileHelper::homeDirectory() : downloadStorageRoot),
      delegate_(delegate) {}

bool ToviDownloadStorageMediator::isSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

bool ToviDownloadStorageMediator::isSafeIdentity(const ToviAppInfo& appInfo) {
    const std::string target = appInfo.target == 1 ? "app" : "common";
    return isSafePathComponent(appInfo.appId) && isSafePathComponent(target) && isSafePathComponent(appInfo.env);
}

std::string ToviDownloadStorageMediator::downloadExtensionForUrl(const std::string& url) {
    std::string rest = url.substr(0, url.find_first_of("?#"));
    // Skip scheme and authority, so a host name is never taken for a file name.
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        size_t pathStart = rest.find('/', scheme + 3);
        rest = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    }
    size_t slash = rest.find_last_of('/');
    std::string segment = slash == std::string::npos ? rest : rest.substr(slash + 1);
    size_t dot = segment.find_last_of('.');
    if (dot == std::string::npos) return "";
    std::string extension = segment.substr(dot + 1);
    if (extension.empty() || extension.size() > kMaxExtensionLength) return "";
    for (char c : extension) {
        if (!isAsciiAlnum(c)) return "";
    }
    return extension;
}

std::string ToviDownloadStorageMediator::rootDir(const std::shared_ptr<ToviAppInfo>& appInfo) {
    if (baseDirectory_.empty()) {
        // Without any home directory the root would start at the file-system root.
        TOVI_LOG(VELKLogLevel::Error, "ToviDownloadStorageMediator::rootDir", "no storage root for resources of {}",
                 appInfo ? appInfo->description() : std::string());
        return "";
    }
    if (!appInfo) return "";
    if (!isSafeIdentity(*appInfo)) {
        TOVI_LOG(VELKLogLevel::Error, "ToviDownloadStorageMediator::rootDir",
                 "app identity is not made of plain file names, no storage root for it: {}", appInfo->description());
        return "";
    }
    std::string root = ToviFileHelper::joinPath(ToviFileHelper::joinPath(baseDirectory_, "tovi"), appInfo->directoryName());
    ToviFileHelper::ensureDirectoryExist(root, true);
    return root;
}

std::string ToviDownloadStorageMediator::defaultResourceFolder(const std::shared_ptr<ToviAppInfo>& appInfo,
                                                               const std::string& resId, int version) {
    if (!isSafePathComponent(resId)) {
        TOVI_LOG(VELKLogLevel::Error, "ToviDownloadStorageMediator::defaultResourceFolder",
                 "resource id is not a plain file name, no path for it: {}", resId);
        return "";
    }
    std::string root = rootDir(appInfo);
    if (root.empty()) return "";
    return ToviFileHelper::joinPath(root, resId + "_" + std::to_string(version));
}

std::string ToviDownloadStorageMediator::filePathWithExtension(const std::shared_ptr<ToviAppInfo>& appInfo,
                                                               const std::string& resId, int version,
                                                               const std::string& extension) {
    std::string folder = defaultResourceFolder(appInfo, resId, version);
    if (folder.empty()) return "";
    ToviFileHelper::ensureFolderExist(folder);
    return folder + "." + extension;
}

std::string ToviDownloadStorageMediator::downloadPath(const std::shared_ptr<ToviAppInfo>& appInfo,
                                                      const std::string& resId, const std::string& resType,
                                                      int version, const std::string& downloadUrl) {
    if (delegate_) return delegate_->downloadPath(appInfo, resId, resType, version, downloadUrl);
    return filePathWithExtension(appInfo, resId, version, downloadExtensionForUrl(downloadUrl));
}

std::string ToviDownloadStorageMediator::encryptedPath(const std::shared_ptr<ToviAppInfo>& appInfo,
                                                       const std::string& resId, const std::string& resType,
                                                       int version, const std::string& downloadUrl) {
    if (delegate_) return delegate_->encryptedPath(appInfo, resId, resType, version, downloadUrl);
    return filePathWithExtension(appInfo, resId, version, "resc");
}

std::string ToviDownloadStorageMediator::resourceFolder(const std::shared_ptr<ToviAppInfo>& appInfo,
                                                        const std::string& resId, const std::string& resType,
                                                        int version, const std::string& downloadUrl) {
    if (delegate_) return delegate_->resourceFolder(appInfo, resId, resType, version, downloadUrl);
    return defaultResourceFolder(appInfo, resId, version);
}

std::string ToviDownloadStorageMediator::diffPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                                  const std::string& resType, int version,
                                                  const std::string& downloadUrl) {
    if (delegate_) return delegate_->diffPath(appInfo, resId, resType, version, downloadUrl);
    return filePathWithExtension(appInfo, resId, version, "diff");
}

std::string ToviDownloadStorageMediator::compressedPath(const std::shared_ptr<ToviAppInfo>& appInfo,
                                                        const std::string& resId, int version) {
    return filePathWithExtension(appInfo, resId, version, "comp");
}

bool ToviDownloadStorageMediator::hasInjectedDelegate() const { return delegate_ != nullptr; }
