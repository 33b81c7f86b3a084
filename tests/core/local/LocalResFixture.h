#pragma once

// A facade's local world for the local resource tests: parameters over in-memory stores and a
// temporary storage root, the app identity A/app/test, and resources written as real files with
// their real digests.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/mediator/ToviMediatorCenter.h"
#include "support/FakeProtocols.h"
#include "support/TestSupport.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviExtraParam.h"
#include "tovi/ToviParam.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {

// The name the configuration cache's store gets for the identity below.
inline constexpr const char* kLatestStoreName = "A_app_test";
inline constexpr const char* kAppDescription = "appId=A_target=app_env=test";

// A host layout: every path below one folder of the host's choosing.
class FolderStorageDelegate : public ToviDownloadStorageProtocol {
public:
    explicit FolderStorageDelegate(std::string folder) : folder_(std::move(folder)) {}
    std::string downloadPath(const std::shared_ptr<ToviAppInfo>&, const std::string& resId, const std::string&,
                             int version, const std::string&) override {
        return name(resId, version) + ".zip";
    }
    std::string encryptedPath(const std::shared_ptr<ToviAppInfo>&, const std::string& resId, const std::string&,
                              int version, const std::string&) override {
        return name(resId, version) + ".resc";
    }
    std::string resourceFolder(const std::shared_ptr<ToviAppInfo>&, const std::string& resId, const std::string&,
                               int version, const std::string&) override {
        return name(resId, version);
    }
    std::string diffPath(const std::shared_ptr<ToviAppInfo>&, const std::string& resId, const std::string&,
                         int version, const std::string&) override {
        return name(resId, version) + ".diff";
    }

private:
    std::string name(const std::string& resId, int version) const {
        return folder_ + "/" + resId + "_" + std::to_string(version);
    }
    std::string folder_;
};

struct LocalResOptions {
    bool enableMultiProcess = false;
    bool cleanInMultiProcess = false;
    std::shared_ptr<ToviDownloadStorageProtocol> delegate;
    // Appended to the storage root given to the parameters, e.g. "/" for a trailing separator.
    std::string rootSuffix;
};

class LocalResWorld {
public:
    explicit LocalResWorld(const LocalResOptions& options = LocalResOptions()) {
        param = std::make_shared<ToviParam>();
        param->appVersion = "1.5";
        param->vorim = "device";
        param->deviceType = "desktop";
        param->systemVersion = "10";
        param->depends.kvStorageFactory = factory;
        param->depends.fileProtocol = std::make_shared<NullFileProtocol>();
        param->depends.downloadProtocol = std::make_shared<NullDownloadProtocol>();
        param->depends.downloadStorageDelegate = options.delegate;
        param->downloadStorageRoot = dir.file("res") + options.rootSuffix;
        param->kvStorageRoot = dir.file("kv");
        param->enableMultiProcess = options.enableMultiProcess;
        param->cleanInMultiProcess = options.cleanInMultiProcess;
        param->initMediatorCenter();
        appInfo = std::make_shared<ToviAppInfo>("A", "key", 1, "test", std::make_shared<ToviExtraParam>("extra"));
    }

    // The resource root as the storage layout spells it (without creating it).
    std::string root() const { return param->downloadStorageRoot + "/tovi/A/app/test"; }
    std::string rootFile(const std::string& name) const { return root() + "/" + name; }
    std::shared_ptr<MemoryStorage> latestStore() { return factory->storage(kLatestStoreName); }

    // An item with nothing on disk.
    static std::shared_ptr<ToviConfigItem> item(const std::string& id, int version, const std::string& taskId = "") {
        auto made = std::make_shared<ToviConfigItem>("{}");
        made->id = id;
        made->version = version;
        made->task_id = taskId.empty() ? "T" + std::to_string(version) : taskId;
        made->md5 = ToviUtil::md5String("nothing");
        made->downloadUrl = "http://cdn.example/" + id + ".zip";
        return made;
    }

    // A single-file resource: root/id_version.zip holding the content, recorded as both paths.
    std::shared_ptr<ToviConfigItem> fileItem(const std::string& id, int version, const std::string& taskId = "") {
        auto made = item(id, version, taskId);
        const std::string path = rootFile(id + "_" + std::to_string(version) + ".zip");
        writeFileMakingFolders(path, content(id, version));
        made->md5 = ToviUtil::md5String(content(id, version));
        made->noNeedUnZip = 1;
        made->sourceRelativeLocalPath = path;
        made->relativeLocalPath = path;
        return made;
    }

    // An unzipped resource: root/id_version.zip and the folder root/id_version with two listed files.
    std::shared_ptr<ToviConfigItem> zipItem(const std::string& id, int version, const std::string& taskId = "") {
        auto made = item(id, version, taskId);
        const std::string base = rootFile(id + "_" + std::to_string(version));
        writeFileMakingFolders(base + ".zip", "zip of " + content(id, version));
        made->md5 = ToviUtil::md5String("zip of " + content(id, version));
        for (const std::string& name : {std::string("a.txt"), std::string("sub/b.txt")}) {
            writeFileMakingFolders(base + "/" + name, name + content(id, version));
            made->innerMd5[name] = ToviUtil::md5String(name + content(id, version));
        }
        made->sourceRelativeLocalPath = base + ".zip";
        made->relativeLocalPath = base;
        return made;
    }

    static std::string content(const std::string& id, int version) {
        return "content of " + id + " " + std::to_string(version);
    }

    TempDir dir;
    std::shared_ptr<MemoryStorageFactory> factory = std::make_shared<MemoryStorageFactory>();
    std::shared_ptr<ToviParam> param;
    std::shared_ptr<ToviAppInfo> appInfo;
};

}  // namespace tovi::test
