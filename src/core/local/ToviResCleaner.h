#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cache/ToviConfigCache.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviParam.h"

// Removes, once at start-up, every entry directly under the app identity's resource root that no
// latest cached item refers to (its local path, its source path, or the source path's ".lock" file),
// each with a Warn line. Does nothing when a download-storage delegate decides the paths, or in
// multi-process mode without cleanInMultiProcess. Never removes anything outside the root, and never
// follows a symbolic link found there. Keeps no state between calls and takes no lock.
class ToviResCleaner {
public:
    ToviResCleaner(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo,
                   const std::shared_ptr<ToviConfigCache>& configCache);

    void clean();

    // The root joined with the name of every entry directly below it; empty when the root is
    // missing or cannot be listed (a listing that fails part-way is logged at Error).
    std::unordered_set<std::string> allFiles();
    // The latest items of the configuration cache.
    std::vector<std::shared_ptr<ToviConfigItem>> allConfigItems();
    // The local and source paths of those items, and each source path's lock file.
    std::unordered_set<std::string> usedFilePaths();
    // The paths of all that are not in used, by exact comparison.
    static std::unordered_set<std::string> unusedFiles(const std::unordered_set<std::string>& all,
                                                       const std::unordered_set<std::string>& used);

private:
    std::string rootDir();

    std::shared_ptr<ToviParam> param_;
    std::shared_ptr<ToviAppInfo> appInfo_;
    std::shared_ptr<ToviConfigCache> configCache_;
};
