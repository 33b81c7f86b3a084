#include "core/processor/ToviInnerFileCheckProcessor.h"

#include <string>
#include <utility>

#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "tovi/ToviUtil.h"

int32_t ToviInnerFileCheckProcessor::threadKind() { return 2; }

void ToviInnerFileCheckProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode,
                                                   Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    const std::string path = p->unzipFolderPath.empty() ? p->downloadFilePath : p->unzipFolderPath;
    bool isDirectory = false;
    if (!ToviUtil::fileExistsAtPath(path, &isDirectory) || !isDirectory) {
        completion(true, nullptr, p);
        return;
    }

    const bool ok = p->configItem && ToviUtil::checkInnerMD5ForFolder(path, p->configItem->innerMd5);
    std::shared_ptr<ToviError> error;
    if (!ok) {
        error = std::make_shared<ToviError>(kToviLocalResErrorDomain, kInnerDigestErrorCode,
                                            ToviError::UserInfo{{kToviLocalizedDescriptionKey, kInnerDigestErrorText}});
        if (!p->unzipFolderPath.empty()) {
            auto fileLock = std::make_shared<MultiProcessFileOperateSynchronizer>(p->resId, p->downloadFilePath,
                                                                                  isMultiProcess(*p));
            fileLock->lockFileOperate();
            removeResourcePath(*p, p->unzipFolderPath);
            fileLock->unlockFileOperate();
        }
    }
    reportStage(11, error);
    completion(ok, error, p);
}
