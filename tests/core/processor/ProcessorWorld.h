#pragma once

// The world one load's steps run in, for the processor tests: parameters over in-memory stores and a
// temporary storage root, the app identity A/app/test, a real local resource manager, and, when asked
// for, a running SDK centre whose file download scheduler uses the test's download protocol. Steps
// are run one at a time with a StepRecorder that gathers their progress and completion.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/load_manager/ToviResLoadTask.h"
#include "core/local/LocalResFixture.h"
#include "core/local/ToviLocalResManager.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/processor/core/ToviProcessorParam.h"
#include "core/processor/core/ToviProcessorProtocol.h"
#include "support/FakeDownloadProtocols.h"
#include "support/FakeProtocols.h"
#include "support/TestSignal.h"
#include "support/TestSupport.h"
#include "tovi/ToviCenter.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviExtraParam.h"
#include "tovi/ToviFileImpl.h"
#include "tovi/ToviParam.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {

struct WorldOptions {
    // A running centre, so that downloads have a scheduler (ToviCenterHolder::fileDownloader).
    bool startSDK = false;
    bool enableMultiProcess = false;
    // HoldingDownloadProtocol when empty.
    std::shared_ptr<VELKDownloadProtocol> downloadProtocol;
    // The real extractor when empty; set noFileProtocol for none at all.
    std::shared_ptr<VELKFileProtocol> fileProtocol;
    bool noFileProtocol = false;
    std::shared_ptr<ToviDownloadStorageProtocol> delegate;
};

class ProcessorWorld {
public:
    explicit ProcessorWorld(const WorldOptions& options = WorldOptions()) {
        holding = std::make_shared<HoldingDownloadProtocol>();
        param = std::make_shared<ToviParam>();
        param->appVersion = "1.5";
        param->vorim = "device";
        param->deviceType = "desktop";
        param->systemVersion = "10";
        param->depends.kvStorageFactory = factory;
        if (!options.noFileProtocol) {
            param->depends.fileProtocol = options.fileProtocol ? options.fileProtocol : std::make_shared<ToviFileImpl>();
        }
        param->depends.downloadProtocol = options.downloadProtocol ? options.downloadProtocol : holding;
        param->depends.downloadStorageDelegate = options.delegate;
        param->depends.logProtocol = logger;
        param->downloadStorageRoot = dir.file("res");
        param->kvStorageRoot = dir.file("kv");
        param->enableMultiProcess = options.enableMultiProcess;
        if (options.startSDK) {
            ToviCenter::initSDK(param);
            started_ = true;
        } else {
            param->initMediatorCenter();
        }
        appInfo = std::make_shared<ToviAppInfo>("A", "key", 1, "test", std::make_shared<ToviExtraParam>("extra"));
        localResManager = std::make_shared<ToviLocalResManager>(param, appInfo);
    }

    ~ProcessorWorld() {
        if (started_) ToviCenter::destorySDK();
    }

    ProcessorWorld(const ProcessorWorld&) = delete;
    ProcessorWorld& operator=(const ProcessorWorld&) = delete;

    // The resource root as the built-in layout spells it.
    std::string root() const { return param->downloadStorageRoot + "/tovi/A/app/test"; }
    std::string rootFile(const std::string& name) const { return root() + "/" + name; }

    // A valid item whose md5 is the digest of content and whose URL names a .zip file.
    static std::shared_ptr<ToviConfigItem> item(const std::string& id, int version, const std::string& content,
                                                const std::string& taskId = "") {
        auto made = std::make_shared<ToviConfigItem>("{}");
        made->id = id;
        made->version = version;
        made->task_id = taskId.empty() ? "T" + std::to_string(version) : taskId;
        made->md5 = ToviUtil::md5String(content);
        made->downloadUrl = "http://cdn.example/" + id + ".zip";
        return made;
    }

    // A fresh parameter record of one load, as the remote resource manager fills it.
    std::shared_ptr<ToviProcessorParam> record(const std::shared_ptr<ToviConfigItem>& configItem,
                                               ToviLoadMode mode = ToviLoadMode::Update,
                                               const std::string& taskId = "") {
        auto made = std::make_shared<ToviProcessorParam>();
        made->param = param;
        made->appInfo = appInfo;
        made->localResManager = localResManager;
        made->loadMode = mode;
        made->resId = configItem ? configItem->id : "res";
        made->taskId = taskId;
        made->loadTask = std::make_shared<ToviResLoadTask>(appInfo, made->resId);
        made->configItem = configItem;
        return made;
    }

    TempDir dir;
    std::shared_ptr<MemoryStorageFactory> factory = std::make_shared<MemoryStorageFactory>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<HoldingDownloadProtocol> holding;
    std::shared_ptr<ToviParam> param;
    std::shared_ptr<ToviAppInfo> appInfo;
    std::shared_ptr<ToviLocalResManager> localResManager;

private:
    bool started_ = false;
};

// Gathers what one step (or chain) reports, from any thread.
class StepRecorder {
public:
    struct Result {
        bool ok = false;
        std::shared_ptr<ToviError> error;
        std::shared_ptr<ToviProcessorParam> param;
    };

    ToviProcessorProtocol::Progress progressFunction() {
        return [this](float value) {
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.push_back(value);
        };
    }
    ToviProcessorProtocol::Completion completionFunction() {
        return [this](bool ok, const std::shared_ptr<ToviError>& error, const std::shared_ptr<ToviProcessorParam>& p) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                results_.push_back({ok, error, p});
            }
            completed_.add();
        };
    }

    // Starts the step in Sync mode with this recorder's functions.
    void run(ToviProcessorProtocol& step, const std::shared_ptr<ToviProcessorParam>& record) {
        step.processWithParam(record, ToviProcessorRunMode::Sync, progressFunction(), completionFunction());
    }

    // False when no completion came within the hang guard.
    bool waitForCompletion() { return completed_.waitFor(1); }

    std::vector<float> progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    size_t completions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.size();
    }
    // The first completion (a failure of the test when there is none).
    Result result() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (results_.empty()) {
            ADD_FAILURE() << "the step has not completed";
            return Result();
        }
        return results_.front();
    }

private:
    std::mutex mutex_;
    std::vector<float> progress_;  // guarded by mutex_
    std::vector<Result> results_;  // guarded by mutex_
    Counter completed_;
};

// The localized description, or "" for no error.
inline std::string describe(const std::shared_ptr<ToviError>& error) {
    return error ? error->localizedDescription() : std::string();
}

}  // namespace tovi::test
