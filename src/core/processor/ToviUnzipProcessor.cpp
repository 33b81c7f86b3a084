#include "core/processor/ToviUnzipProcessor.h"

#include <exception>
#include <string>
#include <utility>

#include "core/local/ToviLocalResManager.h"
#include "core/mediator/ToviLog.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "core/util/ToviFileHelper.h"
#include "tovi/ToviUtil.h"

namespace {

constexpr const char* kFunction = "ToviUnzipProcessor::processWithParam";

// Something is at the folder and it lists at least one entry. A listing that fails part-way
// throws; such a folder is unzipped again rather than trusted.
bool isFilledFolder(const std::string& folder) {
    bool isDirectory = false;
    if (!ToviUtil::fileExistsAtPath(folder, &isDirectory)) return false;
    try {
        return !ToviFileHelper::contentsOfDirectoryAtPath(folder).empty();
    } catch (const std::exception& e) {
        TOVI_LOG(VELKLogLevel::Warn, kFunction, "unzip folder cannot be listed, unzipping again: {}, {}", folder,
                 e.what());
    } catch (...) {
        TOVI_LOG(VELKLogLevel::Warn, kFunction, "unzip folder cannot be listed, unzipping again: {}, {}", folder,
                 "unknown exception");
    }
    return false;
}

}  // namespace

int32_t ToviUnzipProcessor::threadKind() { return 2; }

void ToviUnzipProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode,
                                          Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    const std::shared_ptr<ToviMediatorCenter> center = mediatorsOf(*p->param);
    if (!center->autoUnzipMediator->needUnzip(p->appInfo, p->configItem)) {
        completion(true, nullptr, p);
        return;
    }

    auto fileLock = std::make_shared<MultiProcessFileOperateSynchronizer>(p->resId, p->downloadFilePath, isMultiProcess(*p));
    fileLock->lockFileOperate();
    reportStage(10, nullptr);
    const std::string folder = p->localResManager->unzipPath(p->configItem);

    if (!folder.empty() && isFilledFolder(folder)) {
        // Released before the completion, like every path here: the steps after it may run nested.
        fileLock->unlockFileOperate();
        p->unzipFolderPath = folder;
        completion(true, nullptr, p);
        return;
    }

    std::shared_ptr<ToviError> unzipError;
    if (folder.empty()) {
        unzipError = std::make_shared<ToviError>(kToviUnzipErrorDomain, -1,
                                                 ToviError::UserInfo{{kToviLocalizedDescriptionKey, kNoFolderText}});
    } else {
        unzipError = center->fileMediator->unzipFileAtPath(p->downloadFilePath, folder);
    }
    if (!unzipError) {
        fileLock->unlockFileOperate();
        p->unzipFolderPath = folder;
        completion(true, nullptr, p);
        return;
    }

    removeResourcePath(*p, p->downloadFilePath);
    removeResourcePath(*p, folder);
    fileLock->unlockFileOperate();
    auto error = std::make_shared<ToviError>(
        kToviLocalResErrorDomain, kUnzipErrorCode,
        ToviError::UserInfo{{kToviLocalizedDescriptionKey,
                             std::string(kUnzipErrorText) + unzipError->localizedDescription()}});
    reportStage(11, error);
    completion(false, error, p);
}
