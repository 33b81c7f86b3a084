#include "defaults/download/Downloader.h"

#include <iostream>
#include <memory>
#include <vector>

#include "core/mediator/ToviLog.h"
#include "core/util/DigestLevers.h"
#include "core/util/Md5Stream.h"
#include "core/util/WrittenFileDigests.h"
#include "net/HttpClient.h"
#include "net/HttpFetch.h"

namespace tovi {

namespace {

constexpr size_t kWriteBufferSize = 256 * 1024;
constexpr int kConnectTimeoutMs = 300 * 1000;
constexpr int kReadTimeoutMs = 5 * 1000;
constexpr int kWriteTimeoutMs = 5 * 1000;

constexpr const char* kDownloadFunction = "tovi::Downloader::Download";
// The host and port (as the Host field gives them) and the failure reason.
constexpr const char* kTransferFailedFormat = "Failed to download from {}: {}";
// A URL that passed the pattern but whose host part cannot be used: nothing of it is logged, since
// that part may hold user information.
constexpr const char* kNoUsableHostText = "Failed to download: the URL names no usable host and port";

}  // namespace

// The output file behind a write buffer; the first failed write or close is kept. With a digest, it
// hashes every byte it is given, in order, so that a complete file's digest is known once it is
// closed (a failed write ends the file, and with it the digest's use).
class Downloader::OutputFile {
public:
    OutputFile(platform::FileHandle handle, bool withDigest) : handle_(handle) {
        if (withDigest) digest_ = std::make_unique<Md5Stream>();
    }
    ~OutputFile() { closeQuietly(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool write(const char* data, size_t size) {
        if (errorCode_ != 0) return false;
        // Hashed here, while the bytes just received are still in the cache.
        if (digest_) digest_->update(data, size);
        if (buffer_.capacity() < kWriteBufferSize) buffer_.reserve(kWriteBufferSize);
        if (buffer_.size() + size > kWriteBufferSize && !flush()) return false;
        if (size >= kWriteBufferSize) return writeThrough(data, size);
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    // Flushes and closes; false when any write or the close failed. Before closing, takes the
    // file's identity and finishes the digest, which written() then gives.
    bool close() {
        bool ok = flush();
        if (handle_ != platform::kInvalidFile) {
            if (ok && digest_ && !platform::fileIdentityOfOpenFile(handle_, &identity_)) digest_.reset();
            int error = 0;
            if (!platform::closeFile(handle_, &error) && errorCode_ == 0) errorCode_ = error ? error : -1;
            handle_ = platform::kInvalidFile;
        }
        ok = ok && errorCode_ == 0;
        if (digest_) digestText_ = ok ? digest_->finish() : std::string();
        digest_.reset();
        return ok;
    }

    // After a successful close with a digest: the file's identity then and the digest of all its
    // bytes; false otherwise.
    bool written(platform::FileIdentity* identity, std::string* digest) const {
        if (digestText_.empty()) return false;
        *identity = identity_;
        *digest = digestText_;
        return true;
    }

    void closeQuietly() {
        if (handle_ != platform::kInvalidFile) platform::closeFile(handle_, nullptr);
        handle_ = platform::kInvalidFile;
    }

    int errorCode() const { return errorCode_; }

private:
    bool flush() {
        if (errorCode_ != 0) return false;
        if (buffer_.empty()) return true;
        bool ok = writeThrough(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

    bool writeThrough(const char* data, size_t size) {
        int error = 0;
        if (platform::writeAll(handle_, data, size, &error)) return true;
        errorCode_ = error ? error : -1;
        return false;
    }

    platform::FileHandle handle_;
    std::vector<char> buffer_;
    int errorCode_ = 0;
    std::unique_ptr<Md5Stream> digest_;
    platform::FileIdentity identity_;
    std::string digestText_;
};

Downloader::Downloader(const std::string& url, const std::string& outputPath_) {
    interrupt_ = platform::createNetInterrupt(nullptr);
    std::string hostAndPort;
    std::string path;
    SplitUrl(url, &hostAndPort, &path);
    originValid_ = targetForUrl(url, &origin_);
    if (originValid_) useClientFor(origin_);
    requestPath = path;
    outputPath = outputPath_;
}

Downloader::~Downloader() {
    stopped = true;
    progress = nullptr;
    client.reset();
    requestPath.clear();
    outputPath.clear();
    platform::destroyNetInterrupt(interrupt_);
}

void Downloader::stop() {
    stopped = true;
    platform::triggerNetInterrupt(interrupt_);
}

void Downloader::SplitUrl(const std::string& url, std::string* hostAndPort, std::string* path) {
    splitUrl(url, hostAndPort, path);
}

void Downloader::useClientFor(const HttpTarget& target) {
    auto next = std::make_shared<HttpClient>(target, interrupt_);
    next->setConnectionTimeout(kConnectTimeoutMs);
    next->setReadTimeout(kReadTimeoutMs);
    next->setWriteTimeout(kWriteTimeoutMs);
    client = std::move(next);
}

DownloadResult Downloader::Download(const std::string& path, const std::string& outputPath_) {
    std::string openError;
    // Whatever was recorded of the file before is about to be untrue.
    WrittenFileDigests::instance().forget(outputPath_);
    platform::FileHandle handle = platform::createFileForWriting(outputPath_, false, &openError);
    if (handle == platform::kInvalidFile) {
        TOVI_LOG(VELKLogLevel::Error, kDownloadFunction, "Failed to open output file: {}", outputPath_);
        return {};
    }
    OutputFile file(handle, digestLevers().digestWhileWriting);
    DownloadResult result;
    try {
        result = transfer(path, file);
    } catch (...) {
        file.closeQuietly();
        platform::deleteFile(outputPath_, nullptr);
        throw;
    }
    // Stopped from outside (a newer download of the path, unload): nothing went wrong to report.
    const bool stoppedFromOutside = stopped;
    // A failed write or close (a full disk) fails the transfer: never a complete-looking partial file.
    if (result && result.status == 200 && !file.close()) result = DownloadResult();
    if (file.errorCode() != 0) {
        TOVI_LOG(VELKLogLevel::Error, kDownloadFunction, "Failed to write output file: {}, {}", outputPath_,
                 platform::errorText(file.errorCode()));
    } else if (!result && !stoppedFromOutside) {
        if (originValid_) {
            TOVI_LOG(VELKLogLevel::Error, kDownloadFunction, kTransferFailedFormat, hostFieldFor(origin_),
                     result.failure);
        } else {
            TOVI_LOG(VELKLogLevel::Error, kDownloadFunction, kNoUsableHostText);
        }
    }
    if (!result || result.status != 200) {
        stopped = true;
        std::cerr << "Failed to download the file. Status code: "
                  << (result ? std::to_string(result.status) : std::string("connection failed")) << std::endl;
    }
    if (stopped) {
        // Also when stopped from outside after a complete transfer: the result then says no response.
        file.closeQuietly();
        platform::deleteFile(outputPath_, nullptr);
        if (result && result.status == 200) result = DownloadResult();
    }
    platform::FileIdentity identity;
    std::string digest;
    if (result && result.status == 200 && file.written(&identity, &digest)) {
        // Before the completion, so the file check that it leads to finds it.
        WrittenFileDigests::instance().remember(outputPath_, identity, digest);
    }
    return result;
}

DownloadResult Downloader::transfer(const std::string& path, OutputFile& file) {
    if (!originValid_) return {};
    HttpTarget current = origin_;
    current.target = path;
    const HttpFetchResult fetched = HttpFetch::get(
        current,
        [this](const HttpTarget& target, int redirects) {
            // The first request goes through the client made for the URL, each redirect through a new one.
            if (redirects > 0) useClientFor(target);
            return client;
        },
        [this] { return stopped.load(); },
        [this, &file](const char* data, size_t size) { return !stopped && file.write(data, size); },
        [this](uint64_t received, uint64_t total) {
            if (stopped) return false;
            if (progress) progress(static_cast<long long>(received), static_cast<long long>(total));
            return true;
        });
    if (fetched.head.status == 0 || !fetched.bodyComplete) {
        DownloadResult none;
        none.failure = HttpFetch::failureReason(current, fetched);
        return none;
    }
    return {true, fetched.head.status, fetched.head.reason, std::string()};
}

}  // namespace tovi
