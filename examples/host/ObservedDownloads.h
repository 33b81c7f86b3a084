#pragma once

// The library's own downloader (ToviDownloadImpl), watched: every download it starts for the
// library also reports its bytes to the host, under the resource id and version its save path names
// (parseSavePath). That is how a batch or a scene, whose progress the library reports only
// as a whole, gets a bar per resource.

#include <tovi/ToviDownloadImpl.h>
#include <tovi/VELKDownloadProtocol.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tovi::host {

class ObservedDownloads : public VELKDownloadProtocol {
public:
    // (resource id, version, bytes so far, total bytes or 0 when not known yet); called on the
    // download's thread, once with (0, 0) at the start.
    using Watcher =
        std::function<void(const std::string& resId, int64_t version, int64_t current, int64_t total)>;

    // The watcher is fixed here, before the object is injected, and must be safe to call from
    // several download threads at once.
    explicit ObservedDownloads(Watcher watcher);

    VELKNetworkStatus networkStatus() override;
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(
        const std::string& url, const std::string& savePath, VELKDownloadPriority priority,
        std::function<void(int current, int total)> progress,
        std::function<void(int code, std::shared_ptr<ToviError> error)> completion) override;

private:
    const std::shared_ptr<ToviDownloadImpl> downloads_;
    const Watcher watcher_;
};

}  // namespace tovi::host
