#include "core/mediator/ToviAutoUnzipMediator.h"

#include "core/mediator/ToviDownloadStorageMediator.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviUtil.h"

ToviAutoUnzipMediator::ToviAutoUnzipMediator(const std::shared_ptr<ToviAutoUnzipProtocol>& delegate)
    : delegate_(delegate) {}

bool ToviAutoUnzipMediator::needUnzip(const std::shared_ptr<ToviAppInfo>& appInfo,
                                      const std::shared_ptr<ToviConfigItem>& item) {
    if (!item) return false;
    if (item->isUnzippedBuiltInSource()) return false;
    if (item->noNeedUnZip != 0) return false;
    bool answer = delegate_ ? delegate_->needUnzip(appInfo, item) : false;
    // The same extension the download file is named with, so a signed URL "a.zip?sig=1" counts.
    std::string extension = ToviUtil::toLowerCase(ToviDownloadStorageMediator::downloadExtensionForUrl(item->downloadUrl));
    if (extension == "zip" || extension == "7z") return true;
    return answer;
}
