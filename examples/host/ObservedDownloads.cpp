/*
 * Hands each download to the library's downloader and, when the save path parses and a watcher is
 * set, puts the watcher in front of the caller's progress callback. The completion goes through
 * untouched.
 */
#include "ObservedDownloads.h"

#include <utility>

#include "SavePath.h"

namespace tovi::host {

ObservedDownloads::ObservedDownloads(Watcher watcher)
    : downloads_(std::make_shared<ToviDownloadImpl>()), watcher_(std::move(watcher)) {}

VELKNetworkStatus ObservedDownloads::networkStatus() { return downloads_->networkStatus(); }

std::shared_ptr<VELKDownloadTaskProtocol> ObservedDownloads::downloadWithUrl(
    const std::string& url, const std::string& savePath, VELKDownloadPriority priority,
    std::function<void(int current, int total)> progress,
    std::function<void(int code, std::shared_ptr<ToviError> error)> completion) {
    SavePathName name;
    if (!parseSavePath(savePath, &name) || !watcher_) {
        return downloads_->downloadWithUrl(url, savePath, priority, std::move(progress), std::move(completion));
    }
    // Comes before the download is handed on, so the watcher hears of it even if no progress
    // follows.
    watcher_(name.id, name.version, 0, 0);
    // The lambda keeps its own copy, so a progress call does not depend on this object.
    Watcher watcher = watcher_;
    auto watched = [watcher, name, progress](int current, int total) {
        watcher(name.id, name.version, current, total);
        if (progress) progress(current, total);
    };
    return downloads_->downloadWithUrl(url, savePath, priority, watched, std::move(completion));
}

}  // namespace tovi::host
