#include "core/processor/ToviResUpdateProcessor.h"

#include <string>
#include <utility>

#include "core/local/ToviLocalResManager.h"
#include "core/mediator/ToviLog.h"
#include "core/util/ToviFileHelper.h"
#include "tovi/ToviErrorCodes.h"

int32_t ToviResUpdateProcessor::threadKind() { return 2; }

void ToviResUpdateProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode,
                                              Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    const std::shared_ptr<ToviConfigItem>& item = p->configItem;
    if (item) {
        item->sourceRelativeLocalPath = p->downloadFilePath;
        item->relativeLocalPath = p->unzipFolderPath.empty() ? item->sourceRelativeLocalPath : p->unzipFolderPath;
        item->timestamp = std::to_string(ToviFileHelper::fileModifyTime(item->getLocalPath()));
        if (!p->localResManager->saveConfig(item, p->taskId, p->loadMode)) {
            // Not a success: nothing would find the copy again, not even this run's next lookup.
            TOVI_LOG(VELKLogLevel::Error, "ToviResUpdateProcessor::processWithParam", kNotSavedLog,
                     p->appInfo ? p->appInfo->description() : std::string(), item->description());
            completion(false, ToviError::errorWithCode(kToviErrorCodeRecordNotSaved, kToviRecordNotSavedText), p);
            return;
        }
    }
    TOVI_LOG(VELKLogLevel::Info, "ToviResUpdateProcessor::processWithParam", kUpdatedLog,
             p->appInfo ? p->appInfo->description() : std::string(), item ? item->description() : std::string());
    completion(true, nullptr, p);
}
