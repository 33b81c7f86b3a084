#include "core/processor/ToviFileCheckProcessor.h"

#include <string>
#include <utility>

#include "core/local/ToviLocalResRoot.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "tovi/ToviUtil.h"

namespace {

std::string expectedDigest(const ToviConfigItem& item) { return item.isEncrypted != 0 ? item.secretMd5 : item.md5; }

bool multiProcess(const ToviProcessorParam& param) { return param.param && param.param->enableMultiProcess; }

// Removes the path only from inside the app's resource root (never through a link on the way).
void removeInsideRoot(const ToviProcessorParam& param, const std::string& path) {
    if (path.empty() || !param.param || !param.param->mediatorCenter) return;
    const std::shared_ptr<ToviDownloadStorageMediator>& storage = param.param->mediatorCenter->downloadStorageMediator;
    if (!storage) return;
    ToviLocalResRoot(storage->rootDir(param.appInfo)).remove(path);
}

}  // namespace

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
            std::make_shared<MultiProcessFileOperateSynchronizer>(p->resId, targetFilePath(p), multiProcess(*p));
        fileLock->lockFileOperate();
        ok = ToviUtil::checkMD5ForFileStrict(p->downloadFilePath, expected);
        if (!ok) {
            error = std::make_shared<ToviError>(
                kToviLocalResErrorDomain, kDigestErrorCode,
                ToviError::UserInfo{{kToviLocalizedDescriptionKey, std::string(kDigestErrorText) + expected}});
            removeInsideRoot(*p, p->downloadFilePath);
        }
        fileLock->unlockFileOperate();
    }
    reportStage(7, error);
    completion(ok, error, p);
}
