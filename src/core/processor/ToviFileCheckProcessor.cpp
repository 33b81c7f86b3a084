#include "core/processor/ToviFileCheckProcessor.h"

#include <string>
#include <utility>

#include "core/util/FileDigestCheck.h"
#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "core/util/WrittenFileDigests.h"
#include "tovi/ToviUtil.h"

namespace {

// The digest the default downloader took of the file as it wrote it in this load, or "" when the
// file is to be read: nothing was downloaded, a host's own downloader gave no digest, the record
// no longer proves to be about the file as it is, or another process sharing the root may have
// changed the file since. The record goes either way.
std::string digestWrittenFor(const ToviProcessorParam& p) {
    tovi::WrittenFileDigests& digests = tovi::WrittenFileDigests::instance();
    if (p.downloadMark == 0 || ToviBaseProcessor::isMultiProcess(p)) {
        digests.forget(p.downloadFilePath);
        return std::string();
    }
    return digests.take(p.downloadFilePath, p.downloadMark);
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
            std::make_shared<MultiProcessFileOperateSynchronizer>(p->resId, targetFilePath(p), isMultiProcess(*p));
        fileLock->lockFileOperate();
        const std::string written = digestWrittenFor(*p);
        ok = written.empty() ? ToviUtil::checkMD5ForFileStrict(p->downloadFilePath, expected)
                             : tovi::checkKnownMD5ForFileStrict(p->downloadFilePath, expected, written);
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
