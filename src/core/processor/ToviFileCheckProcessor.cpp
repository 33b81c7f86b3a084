#include "core/processor/ToviFileCheckProcessor.h"

#include <string>
#include <utility>

#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "tovi/ToviUtil.h"

int32_t ToviFileCheckProcessor::threadKind() { return 0; }

void ToviFileCheckProcessor::processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode,
                                              Progress pr, Completion completion) {
    param = p;
    progress = std::move(pr);
    const std::string expected = p->configItem ? expectedDigest(*p->configItem) : std::string();
    std::shared_ptr<ToviError> error;
    bool ok = false;
    {
        auto fileLock =
            std::make_shared<MultiProcessFileOperateSynchronizer>(p->resId, targetFilePath(p), isMultiProcess(*p));
        fileLock->lockFileOperate();
        ok = ToviUtil::checkMD5ForFileStrict(p->downloadFilePath, expected);
        if (!ok) {
            error = std::make_shared<ToviError>(
                kToviLocalResErrorDomain, kDigestErrorCode,
                ToviError::UserInfo{{kToviLocalizedDescriptionKey, std::string(kDigestErrorText) + expected}});
            removeResourcePath(*p, p->downloadFilePath);
        }
        fileLock->unlockFileOperate();
    }
    reportStage(7, error);
    completion(ok, error, p);
}
