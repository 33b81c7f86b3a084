#include "core/processor/core/ToviBaseProcessor.h"

#include <cmath>

#include "core/local/ToviLocalResManager.h"
#include "core/local/ToviLocalResRoot.h"
#include "core/local/ToviResRemoval.h"
#include "core/mediator/ToviMediatorCenter.h"

int32_t ToviBaseProcessor::threadKind() { return 0; }

void ToviBaseProcessor::reportStage(int32_t stage, const std::shared_ptr<ToviError>&) {
    progressWithStage(stage, 0, 0);
}

void ToviBaseProcessor::reportStageProgress(int32_t stage, int64_t current, int64_t total) {
    progressWithStage(stage, current, total);
}

void ToviBaseProcessor::progressWithStage(int32_t stage, int64_t current, int64_t total) {
    const float value = stageProgress(stage, current, total);
    if (progress) progress(value);
}

float ToviBaseProcessor::stageProgress(int32_t stage, int64_t current, int64_t total) {
    // Every operation in float: the cut to hundredths depends on single-precision rounding.
    const float ratio = (current > 0 && total > 0) ? static_cast<float>(current) / static_cast<float>(total) : 0.0f;
    float value;
    switch (stage) {
        case 1: value = 0.1f; break;
        case 2: value = 0.2f; break;
        case 3: value = 0.2f + 0.2f * ratio; break;
        case 4: value = 0.4f; break;
        case 5: value = 0.5f; break;
        case 6: value = 0.5f + 0.3f * ratio; break;
        case 7: value = 0.8f; break;
        case 10: value = 0.9f; break;
        case 11: value = 0.95f; break;
        default: value = 0.0f; break;
    }
    return std::floor(value * 100.0f) / 100.0f;
}

VELKDownloadPriority ToviBaseProcessor::downloadPriority(const std::shared_ptr<ToviProcessorParam>& param) {
    if (param->loadMode == ToviLoadMode::Preload) return static_cast<VELKDownloadPriority>(-1);
    if (!param->configItem) return static_cast<VELKDownloadPriority>(0);
    return static_cast<VELKDownloadPriority>(param->configItem->downloadOrder);
}

std::string ToviBaseProcessor::targetFilePath(const std::shared_ptr<ToviProcessorParam>& param) {
    if (!param || !param->configItem || !param->localResManager) return "";
    const std::shared_ptr<ToviConfigItem>& item = param->configItem;
    if (!item->compOrigFileDownUrl.empty()) return param->localResManager->compressedDownloadPath(item);
    if (item->isEncrypted != 0) return param->localResManager->encryptedDownloadPath(item);
    return param->localResManager->downloadPath(item);
}

std::string ToviBaseProcessor::expectedDigest(const ToviConfigItem& item) {
    return item.isEncrypted != 0 ? item.secretMd5 : item.md5;
}

bool ToviBaseProcessor::isMultiProcess(const ToviProcessorParam& param) {
    return param.param && param.param->enableMultiProcess;
}

void ToviBaseProcessor::removeResourcePath(const ToviProcessorParam& param, const std::string& path) {
    if (path.empty() || !param.param) return;
    const std::shared_ptr<ToviMediatorCenter> center = mediatorsOf(*param.param);
    if (!center) return;
    const std::shared_ptr<ToviDownloadStorageMediator>& storage = center->downloadStorageMediator;
    if (!storage) return;
    if (!param.configItem) {
        ToviLocalResRoot(storage->rootDir(param.appInfo)).remove(path);
        return;
    }
    ToviResRemoval(*storage, param.appInfo, *param.configItem).remove(path);
}
