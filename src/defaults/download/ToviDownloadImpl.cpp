#include "tovi/ToviDownloadImpl.h"

#include "core/util/ToviFileHelper.h"
#include "defaults/download/ToviDownloadTask.h"
#include "defaults/download/UrlPattern.h"

ToviDownloadImpl::ToviDownloadImpl() = default;
ToviDownloadImpl::ToviDownloadImpl(const ToviDownloadImpl&) : VELKDownloadProtocol() {}
ToviDownloadImpl::ToviDownloadImpl(ToviDownloadImpl&&) noexcept : VELKDownloadProtocol() {}
ToviDownloadImpl& ToviDownloadImpl::operator=(const ToviDownloadImpl&) { return *this; }
ToviDownloadImpl& ToviDownloadImpl::operator=(ToviDownloadImpl&&) noexcept { return *this; }

VELKNetworkStatus ToviDownloadImpl::networkStatus() { return static_cast<VELKNetworkStatus>(10); }

std::shared_ptr<VELKDownloadTaskProtocol> ToviDownloadImpl::downloadWithUrl(
    const std::string& url, const std::string& savePath, VELKDownloadPriority priority,
    std::function<void(int current, int total)> progress,
    std::function<void(int code, std::shared_ptr<ToviError> error)> completion) {
    if (!tovi::matchesDownloadUrlPattern(url)) {
        // Code 200 with an error: a failure without an HTTP status, reported before returning.
        auto error = std::make_shared<ToviError>(kToviDownloaderErrorDomain, 1000,
                                                 ToviError::UserInfo{{kToviLocalizedDescriptionKey, "invalid url"}});
        if (completion) completion(200, error);
        return nullptr;
    }
    ToviFileHelper::ensureDirectoryExist(savePath, false);
    auto task = std::make_shared<ToviDownloadTask>();
    task->download(url, savePath, priority, progress, completion);
    return task;
}
