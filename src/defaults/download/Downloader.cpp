#include "defaults/download/Downloader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "core/mediator/ToviLog.h"
#include "core/util/DigestLevers.h"
#include "core/util/Md5Stream.h"
#include "core/util/WrittenFileDigests.h"
#include "net/HttpClient.h"
#include "net/HttpFetch.h"
#include "threads/WorkerSet.h"

namespace tovi {

namespace {

constexpr size_t kWriteBufferSize = 256 * 1024;
constexpr int kConnectTimeoutMs = 300 * 1000;
constexpr int kReadTimeoutMs = 5 * 1000;
constexpr int kWriteTimeoutMs = 5 * 1000;

// How long the digest's follower waits for the next bytes before it lets its thread go.
constexpr std::chrono::milliseconds kFollowPatience{20};

constexpr const char* kDownloadFunction = "tovi::Downloader::Download";
// The host and port (as the Host field gives them) and the failure reason.
constexpr const char* kTransferFailedFormat = "Failed to download from {}: {}";
// A URL that passed the pattern but whose host part cannot be used: nothing of it is logged, since
// that part may hold user information.
constexpr const char* kNoUsableHostText = "Failed to download: the URL names no usable host and port";

}  // namespace

// Hashes the output file just behind its writer, reading back from the system's cache what has been
// written, on a thread of the WorkerSet while the transfer goes on, so the digest costs the transfer
// no time and holds no memory beyond one block. A follower that finds nothing new for a while (a slow
// server) lets its thread go, and the download's own thread hashes the rest once the transfer has
// ended. The digest is of the file's bytes as they were read back, and is given only for a file
// whose every byte was written and that closed without error.
class Downloader::FollowingDigest {
public:
    FollowingDigest() = default;
    ~FollowingDigest() {
        if (in_ != platform::kInvalidFile) platform::closeFile(in_, nullptr);
    }
    FollowingDigest(const FollowingDigest&) = delete;
    FollowingDigest& operator=(const FollowingDigest&) = delete;

    // The writer: the file holds `total` bytes now.
    void wrote(uint64_t total) {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = total;
        if (waiting_) changed_.notify_all();
    }
    // The writer is done: complete when the file holds every byte and closed without error.
    void ended(bool complete) {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        complete_ = complete;
        changed_.notify_all();
    }
    // Hashes what the writer has written, waiting for more up to `patience` at a time, until the
    // writer has ended or the wait runs out. One thread at a time.
    void follow(const std::string& path, std::chrono::milliseconds patience) {
        if (done_) return;
        if (in_ == platform::kInvalidFile) {
            in_ = platform::openForReading(path, nullptr);
            if (in_ == platform::kInvalidFile) {
                done_ = true;
                return;
            }
            platform::adviseSequentialRead(in_);
            block_.reset(new unsigned char[kBlockSize]);
        }
        bool ok = md5_.ok();
        while (ok) {
            uint64_t available = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                waiting_ = true;
                const bool moved = changed_.wait_for(lock, patience, [&] { return written_ > hashed_ || ended_; });
                waiting_ = false;
                if (!moved) return;  // left to the next call
                available = written_ - hashed_;
                if (ended_ && (!complete_ || available == 0)) {
                    if (complete_) digest_ = md5_.finish();
                    break;
                }
            }
            while (ok && available > 0) {
                const int64_t n = platform::readFile(in_, block_.get(), std::min<uint64_t>(kBlockSize, available));
                // Shorter than what was written: the file is no longer the one being written.
                ok = n > 0;
                if (!ok) break;
                md5_.update(block_.get(), static_cast<size_t>(n));
                ok = md5_.ok();
                hashed_ += static_cast<uint64_t>(n);
                available -= static_cast<uint64_t>(n);
            }
        }
        done_ = true;
    }
    // After the writer has ended and every follow call has returned: the digest of the complete
    // file, or "".
    const std::string& digest() const { return digest_; }

private:
    static constexpr size_t kBlockSize = 128 * 1024;

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t written_ = 0;   // guarded by mutex_
    bool ended_ = false;     // guarded by mutex_
    bool complete_ = false;  // guarded by mutex_
    bool waiting_ = false;   // guarded by mutex_: a follower waits for more
    // The follower's alone: one follow call at a time, the WorkerSet's pass ordering the calls.
    platform::FileHandle in_ = platform::kInvalidFile;
    std::unique_ptr<unsigned char[]> block_;
    Md5Stream md5_;
    uint64_t hashed_ = 0;
    bool done_ = false;
    std::string digest_;
};

// The output file behind a write buffer; the first failed write or close is kept. A follower, when
// given, hears of every byte written and of the end, whatever way the file ends.
class Downloader::OutputFile {
public:
    OutputFile(platform::FileHandle handle, FollowingDigest* follower) : handle_(handle), follower_(follower) {}
    ~OutputFile() { closeQuietly(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool write(const char* data, size_t size) {
        if (errorCode_ != 0) return false;
        if (buffer_.capacity() < kWriteBufferSize) buffer_.reserve(kWriteBufferSize);
        if (buffer_.size() + size > kWriteBufferSize && !flush()) return false;
        if (size >= kWriteBufferSize) return writeThrough(data, size);
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    // Flushes and closes; false when any write or the close failed. Before closing, takes the
    // file's identity, which written() then gives.
    bool close() {
        bool ok = flush();
        if (handle_ != platform::kInvalidFile) {
            identified_ = ok && platform::fileIdentityOfOpenFile(handle_, &identity_);
            int error = 0;
            if (!platform::closeFile(handle_, &error) && errorCode_ == 0) errorCode_ = error ? error : -1;
            handle_ = platform::kInvalidFile;
        }
        ok = ok && errorCode_ == 0;
        closedWell_ = ok;
        end(ok);
        return ok;
    }

    void closeQuietly() {
        if (handle_ != platform::kInvalidFile) platform::closeFile(handle_, nullptr);
        handle_ = platform::kInvalidFile;
        end(false);
    }

    // After a successful close: the file's identity when its last byte was written.
    bool written(platform::FileIdentity* identity) const {
        if (!closedWell_ || !identified_) return false;
        *identity = identity_;
        return true;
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
        if (platform::writeAll(handle_, data, size, &error)) {
            written_ += size;
            if (follower_) follower_->wrote(written_);
            return true;
        }
        errorCode_ = error ? error : -1;
        return false;
    }

    void end(bool complete) {
        if (follower_ && !ended_) follower_->ended(complete);
        ended_ = true;
    }

    platform::FileHandle handle_;
    std::vector<char> buffer_;
    int errorCode_ = 0;
    FollowingDigest* const follower_;
    uint64_t written_ = 0;
    bool ended_ = false;
    bool closedWell_ = false;
    bool identified_ = false;
    platform::FileIdentity identity_;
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
    const bool withDigest = digestLevers().digestWhileWriting;
    FollowingDigest follower;
    OutputFile file(handle, withDigest ? &follower : nullptr);
    DownloadResult result;
    bool closedWell = false;
    // The transfer, and the close that tells the follower the file is complete.
    auto transferToFile = [&] {
        try {
            result = transfer(path, file);
        } catch (...) {
            file.closeQuietly();
            throw;
        }
        if (result && result.status == 200) {
            closedWell = file.close();
        } else {
            file.closeQuietly();
        }
    };
    try {
        if (withDigest) {
            // Item 0 before item 1 on any one thread, so the follower never waits for a transfer that
            // its own thread would have to run.
            WorkerSet::instance().run(2, [&](size_t item) {
                if (item == 0) {
                    transferToFile();
                } else {
                    follower.follow(outputPath_, kFollowPatience);
                }
                return true;
            });
            // The transfer has ended: whatever the follower left, hashed here without waiting.
            follower.follow(outputPath_, kFollowPatience);
        } else {
            transferToFile();
        }
    } catch (...) {
        file.closeQuietly();
        platform::deleteFile(outputPath_, nullptr);
        throw;
    }
    // Stopped from outside (a newer download of the path, unload): nothing went wrong to report.
    const bool stoppedFromOutside = stopped;
    // A failed write or close (a full disk) fails the transfer: never a complete-looking partial file.
    if (result && result.status == 200 && !closedWell) result = DownloadResult();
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
    if (result && result.status == 200 && file.written(&identity) && !follower.digest().empty()) {
        // Before the completion, so the file check that it leads to finds it.
        WrittenFileDigests::instance().remember(outputPath_, identity, follower.digest());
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
