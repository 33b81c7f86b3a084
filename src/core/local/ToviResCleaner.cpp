#include "core/local/ToviResCleaner.h"

#include <exception>

#include "core/local/ToviLocalResRoot.h"
#include "core/mediator/ToviLog.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/util/ToviFileHelper.h"

ToviResCleaner::ToviResCleaner(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo,
                               const std::shared_ptr<ToviConfigCache>& configCache)
    : param_(param), appInfo_(appInfo), configCache_(configCache) {}

std::string ToviResCleaner::rootDir() {
    const std::shared_ptr<ToviMediatorCenter> center = param_ ? mediatorsOf(*param_) : nullptr;
    if (!center || !center->downloadStorageMediator) return "";
    return center->downloadStorageMediator->rootDir(appInfo_);
}

void ToviResCleaner::clean() {
    const std::shared_ptr<ToviMediatorCenter> center = param_ ? mediatorsOf(*param_) : nullptr;
    if (!center || !center->downloadStorageMediator) return;
    if (param_->enableMultiProcess && !param_->cleanInMultiProcess) return;
    // With a host delegate the files follow the host's layout, which this cleaner cannot read.
    if (center->downloadStorageMediator->hasInjectedDelegate()) return;

    const ToviLocalResRoot root(rootDir());
    const std::unordered_set<std::string> leftover = unusedFiles(allFiles(), usedFilePaths());
    for (const std::string& path : leftover) {
        root.remove(path);
        TOVI_LOG(VELKLogLevel::Warn, "ToviResCleaner::clean", "cold launch remove file at paths: {}", path);
    }
}

std::unordered_set<std::string> ToviResCleaner::allFiles() {
    std::unordered_set<std::string> paths;
    const std::string root = rootDir();
    if (root.empty()) return paths;
    try {
        for (const std::string& name : ToviFileHelper::contentsOfDirectoryAtPath(root)) {
            paths.insert(ToviFileHelper::joinPath(root, name));
        }
    } catch (const std::exception& e) {
        TOVI_LOG(VELKLogLevel::Error, "ToviResCleaner::allFiles", "get resource files failed: {}", e.what());
        return {};
    }
    return paths;
}

std::vector<std::shared_ptr<ToviConfigItem>> ToviResCleaner::allConfigItems() {
    if (!configCache_) return {};
    return configCache_->allLatestConfigs();
}

std::unordered_set<std::string> ToviResCleaner::usedFilePaths() {
    std::unordered_set<std::string> used;
    for (const auto& item : allConfigItems()) {
        if (!item) continue;
        const std::string local = item->getLocalPath();
        if (!local.empty()) used.insert(local);
        const std::string source = item->getSourceLocalPath();
        if (!source.empty()) {
            used.insert(source);
            used.insert(source + ".lock");
        }
    }
    return used;
}

std::unordered_set<std::string> ToviResCleaner::unusedFiles(const std::unordered_set<std::string>& all,
                                                            const std::unordered_set<std::string>& used) {
    std::unordered_set<std::string> unused;
    for (const std::string& path : all) {
        if (used.count(path) == 0) unused.insert(path);
    }
    return unused;
}
