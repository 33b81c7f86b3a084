#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/local/ToviLocalResRoot.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviModel.h"

class ToviDownloadStorageMediator;

// What the library may remove for one resource version: what lies inside the app identity's resource
// root (the rule of ToviLocalResRoot), and, when a host's storage delegate decides the paths, exactly
// the paths the delegate names for this version (its download path, encrypted path and unzip folder)
// and their ".lock" files, wherever the delegate put them. Nothing else: a recorded or preset path
// that the layout does not name again is left alone outside the root.
class ToviResRemoval {
public:
    // Asks the delegate, when there is one, for the version's paths once, here. The built-in layout is
    // not asked: naming its paths creates folders, and they lie inside the root anyway.
    ToviResRemoval(ToviDownloadStorageMediator& layout, const std::shared_ptr<ToviAppInfo>& appInfo,
                   const std::string& resId, const std::string& resType, int version, const std::string& downloadUrl);
    // The model's id, version and URL, and its resource type when it is a configuration item.
    ToviResRemoval(ToviDownloadStorageMediator& layout, const std::shared_ptr<ToviAppInfo>& appInfo,
                   const ToviModel& model);

    // Whether remove would take the path.
    bool mayRemove(const std::string& path) const;
    // Removes the file or folder (a folder with everything below it, a link without following it)
    // when mayRemove. Anything else is left alone with a Warn line; "" is ignored quietly. Removal
    // failures are logged by ToviFileHelper. True when something was removed.
    bool remove(const std::string& path) const;

private:
    bool isNamed(const std::string& path) const;

    ToviLocalResRoot root_;
    std::vector<std::string> named_;
};
