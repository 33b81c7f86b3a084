#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tovi/ToviError.h"
#include "tovi/ToviExport.h"
#include "tovi/VELKDownloadProtocol.h"
#include "tovi/VELKDownloadTaskProtocol.h"

// Default HTTP(S) file downloader. Each accepted download runs on a thread of its own: one GET whose
// body goes straight into the save path, progress while it arrives, one completion at the end:
//  - a URL that is not http://, https:// or ftp:// followed by a host: (200, error 1000
//    "invalid url") at once on the caller's thread, and an empty handle;
//  - status 200: (200, no error), the complete file at the save path;
//  - another final status: (status, error 1001 "Response.status = S, response.reason = R"), no file;
//  - no response (connection, TLS, time-out, read or write failure, too many or refused redirects):
//    (-1, "no response"), no file, and the reason in the library's log at Error with the URL's host
//    and port ("Failed to download from cdn.example: TLS handshake: certificate has expired"),
//    never its path, query or user information.
// The file is stored as the server sends it: the request offers no content coding, so a ".gz" file
// labelled "Content-Encoding: gzip" stays that file. TLS servers are verified against the system's
// trusted roots, always. Redirects are followed (at most 20), never from https to http. Cancelling
// a task stops its callbacks, not its transfer.
//
// No lock is held while a callback runs, so a callback may cancel its own task or any other, and
// cancel never waits for a callback: once cancel has returned the download thread begins no further
// call, but one it had already begun (at most one, possibly the completion) may still be running or
// just starting then.
class TOVI_EXPORT ToviDownloadImpl : public VELKDownloadProtocol {
public:
    ToviDownloadImpl();
    ToviDownloadImpl(const ToviDownloadImpl& other);
    ToviDownloadImpl(ToviDownloadImpl&& other) noexcept;
    ToviDownloadImpl& operator=(const ToviDownloadImpl& other);
    ToviDownloadImpl& operator=(ToviDownloadImpl&& other) noexcept;

    // Always 10.
    VELKNetworkStatus networkStatus() override;
    // The priority is not used. Creates the save path's parent folders before the download starts.
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(
        const std::string& url, const std::string& savePath, VELKDownloadPriority priority,
        std::function<void(int current, int total)> progress,
        std::function<void(int code, std::shared_ptr<ToviError> error)> completion) override;
};
