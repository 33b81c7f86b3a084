#pragma once

#include <memory>
#include <string>

#include "tovi/ToviAppInfo.h"
#include "tovi/ToviDownloadStorageProtocol.h"

// Where resources live on disk. A host delegate decides every table operation when there is one;
// otherwise the built-in layout applies:
//   root      = base, "tovi", app id, "app"|"common", env
//   folder    = root, id "_" version              (the unzip target)
//   download  = folder "." extension of the URL   (beside the folder, not inside it)
//   encrypted = folder ".resc", diff = folder ".diff", compressed = folder ".comp"
// Built-in paths are "" when they cannot be made safely (an id or an identity part that is not one
// plain path component, or no base directory at all); callers treat "" as failure.
class ToviDownloadStorageMediator : public ToviDownloadStorageProtocol {
public:
    ToviDownloadStorageMediator(const std::shared_ptr<ToviDownloadStorageProtocol>& delegate,
                                const std::string& downloadStorageRoot);

    std::string downloadPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                             const std::string& resType, int version, const std::string& downloadUrl) override;
    std::string encryptedPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                              const std::string& resType, int version, const std::string& downloadUrl) override;
    std::string resourceFolder(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                               const std::string& resType, int version, const std::string& downloadUrl) override;
    std::string diffPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                         const std::string& resType, int version, const std::string& downloadUrl) override;

    // Always the built-in layout; the delegate is not asked.
    std::string compressedPath(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId, int version);
    // Creates the root and its parents.
    std::string rootDir(const std::shared_ptr<ToviAppInfo>& appInfo);
    bool hasInjectedDelegate() const;

    // The extension of the file a URL names: the last segment of its path, query and fragment
    // removed, after its last "."; kept only when it is 1 to 16 ASCII letters or digits, else "".
    static std::string downloadExtensionForUrl(const std::string& url);
    // Whether an id can be joined into a path as exactly one component.
    static bool isSafePathComponent(const std::string& name);
    // Whether each part of the identity that names a folder and a store (app id, target word,
    // environment) is one safe path component, so the identity's root stays below "tovi".
    static bool isSafeIdentity(const ToviAppInfo& appInfo);

    const std::string& baseDirectory() const { return baseDirectory_; }

private:
    std::string defaultResourceFolder(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                      int version);
    std::string filePathWithExtension(const std::shared_ptr<ToviAppInfo>& appInfo, const std::string& resId,
                                      int version, const std::string& extension);

    std::string baseDirectory_;
    std::shared_ptr<ToviDownloadStorageProtocol> delegate_;
};
