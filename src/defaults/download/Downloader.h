#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "net/HttpFetch.h"
#include "net/HttpTarget.h"
#include "platform/Platform.h"

namespace tovi {

class HttpClient;

// What a download got back: a response with its status and reason phrase, or none (connection,
// TLS, time-out, read or write failure, too many redirects, refused redirect, stopped).
struct DownloadResult {
    bool hasResponse = false;
    int status = 0;
    std::string reason;
    // Without a response: why, in words fit for the log (HttpFetch::failureReason).
    std::string failure;

    explicit operator bool() const { return hasResponse; }
};

// One GET of one URL into one file, following redirects (at most 20). Lives on its download
// thread; stop() may be called from any other thread.
class Downloader {
public:
    static constexpr int kMaxRedirects = HttpFetch::kMaxRedirects;

    Downloader(const std::string& url, const std::string& outputPath);
    // Sets stopped first, then releases progress, the client and the strings.
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Writes the body of the final 200 response, as the server sent it, into the output path
    // (created or truncated). Every other outcome leaves no file there and yields no response (with
    // a line on standard error) or the final status. A transfer that fails without a response, and
    // was not stopped, logs why at Error with the URL's host and port, never its path or query.
    // The digest of a complete file is left in WrittenFileDigests before this returns (when that
    // lever is on); it is hashed on a WorkerSet thread just behind the writer.
    DownloadResult Download(const std::string& path, const std::string& outputPath);

    // Sets stopped and wakes the transfer from any wait: it ends as if no response had come.
    void stop();

    // The host and port part after "://" (or from the start when there is none) up to the first
    // '/', '?' or '#', and the rest as the path, which always starts with '/': "/" when it is empty,
    // "/?q" for a URL that goes straight to a query.
    static void SplitUrl(const std::string& url, std::string* hostAndPort, std::string* path);

    std::string requestPath;
    std::string outputPath;
    std::shared_ptr<HttpClient> client;
    std::atomic<bool> stopped{false};
    std::function<void(long long current, long long total)> progress;

private:
    class FollowingDigest;
    class OutputFile;

    DownloadResult transfer(const std::string& path, OutputFile& file);
    void useClientFor(const HttpTarget& target);

    HttpTarget origin_;
    bool originValid_ = false;
    platform::NetInterrupt* interrupt_ = nullptr;
};

}  // namespace tovi
