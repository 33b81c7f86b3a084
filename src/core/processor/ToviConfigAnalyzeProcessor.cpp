#include "core/processor/ToviConfigAnalyzeProcessor.h"

#include <utility>

#include "core/local/ToviLocalResManager.h"
#include "core/local/ToviLocalResValidator.h"
#include "core/mediator/ToviLog.h"

namespace {

constexpr const char* kFunction = "ToviConfigAnalyzeProcessor::processWithParam";

// Task loads look at their task's item; every other mode at the latest item, a Lock load too.
ToviLoadMode lookupMode(const ToviProcessorParam& param) {
    return param.loadMode == ToviLoadMode::Task ? ToviLoadMode::Task : ToviLoadMode::Update;
}

}  // namespace

int32_t ToviConfigAnalyzeProcessor::threadKind() { return 0; }

void ToviConfigAnalyzeProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode,
                                                  Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    std::shared_ptr<ToviConfigItem> item = p->configItem;

    if (!item) {
        std::shared_ptr<ToviError> error = ToviError::errorWithCode(kEmptyConfigCode, kEmptyConfigText);
        reportStage(1, error);
        completion(false, error, p);
        TOVI_LOG(VELKLogLevel::Warn, kFunction, kEmptyConfigLog);
        return;
    }
    if (!item->isVaild() || !p->localResManager->checkResVersion(item)) {
        std::shared_ptr<ToviError> error = ToviError::errorWithCode(kInvalidConfigCode, kInvalidConfigText);
        reportStage(1, error);
        completion(false, error, p);
        TOVI_LOG(VELKLogLevel::Warn, kFunction, kInvalidConfigLog);
        return;
    }

    const ToviLoadMode mode = lookupMode(*p);
    std::shared_ptr<ToviConfigItem> local = p->localResManager->getLocalRes(p->resId, p->taskId, mode, true);
    if (!local) {
        // A copy the lookup refused by its own flags (closed, or outside its range) is kept with its
        // files; the item of its version sets those flags anew, so a copy closed once opens again.
        std::shared_ptr<ToviConfigItem> kept = p->localResManager->configForMode(p->resId, p->taskId, mode);
        if (kept && kept->id == item->id && kept->version == item->version) local = kept;
    }
    if (local && local->version == item->version) {
        auto changed = std::make_shared<ToviConfigItem>(*local);
        if (updateLocalConfigItem(changed, item)) {
            p->localResManager->replaceConfig(local, changed, p->taskId, mode);
        }
    }
    if (item->forceUpdate != 0) p->localResManager->unLockWithId(p->resId);

    // The resource is switched off: nothing is downloaded or recorded for it, and the load fails.
    if (std::shared_ptr<ToviError> closed = ToviLocalResValidator(p->param, p->appInfo).checkOpen(item)) {
        reportStage(1, closed);
        completion(false, closed, p);
        TOVI_LOG(VELKLogLevel::Warn, kFunction, kClosedLog);
        return;
    }

    std::shared_ptr<ToviConfigItem> latest = localConfigItem();
    const bool needsUpdate = !latest || item->version > latest->version;
    reportStage(1, nullptr);
    if (needsUpdate) {
        completion(true, nullptr, p);
        return;
    }
    completion(false, nullptr, p);
    TOVI_LOG(VELKLogLevel::Warn, kFunction, kNoUpdateLog);
}

std::shared_ptr<ToviConfigItem> ToviConfigAnalyzeProcessor::localConfigItem() {
    return param->localResManager->getLocalRes(param->resId, param->taskId, lookupMode(*param), true);
}

bool ToviConfigAnalyzeProcessor::updateLocalConfigItem(const std::shared_ptr<ToviConfigItem>& local,
                                                       const std::shared_ptr<ToviConfigItem>& item) {
    bool changed = false;
    if (local->fileExtra != item->fileExtra) {
        local->fileExtra = item->fileExtra;
        changed = true;
    }
    if (local->app_min_ver != item->app_min_ver) {
        local->app_min_ver = item->app_min_ver;
        changed = true;
    }
    if (local->app_max_ver != item->app_max_ver) {
        local->app_max_ver = item->app_max_ver;
        changed = true;
    }
    if (local->close != item->close) {
        local->close = item->close;
        changed = true;
    }
    return changed;
}
