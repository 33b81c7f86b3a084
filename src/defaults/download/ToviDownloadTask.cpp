#include "defaults/download/ToviDownloadTask.h"

#include <system_error>

#include "defaults/download/DownloadRegistry.h"
#include "defaults/download/Downloader.h"
#include "threads/LibraryThreads.h"

namespace {

// Keeps a downloader where an unload or a newer download of its path can stop it, for as long as
// it transfers.
class Registration {
public:
    explicit Registration(tovi::Downloader* downloader) : downloader_(downloader) {
        tovi::DownloadRegistry::instance().add(downloader_);
    }
    ~Registration() { tovi::DownloadRegistry::instance().remove(downloader_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // True when the downloader may open its output path (see DownloadRegistry::claimOutputPath).
    bool claimOutputPath(uint64_t number) {
        return tovi::DownloadRegistry::instance().claimOutputPath(downloader_, downloader_->outputPath, number,
                                                                 tovi::DownloadRegistry::kSupersedeWait);
    }

private:
    tovi::Downloader* downloader_;
};

// Gives the download's number back however the thread body ends.
class ReservedNumber {
public:
    explicit ReservedNumber(uint64_t number) : number_(number) {}
    ~ReservedNumber() { tovi::DownloadRegistry::instance().releaseNumber(number_); }
    ReservedNumber(const ReservedNumber&) = delete;
    ReservedNumber& operator=(const ReservedNumber&) = delete;

private:
    uint64_t number_;
};

std::shared_ptr<ToviError> completionError(const tovi::DownloadResult& result) {
    if (!result) return ToviError::errorWithCode(-1, "no response");
    if (result.status == 200) return nullptr;
    return std::make_shared<ToviError>(
        kToviDownloaderErrorDomain, 1001,
        ToviError::UserInfo{{kToviLocalizedDescriptionKey, "Response.status = " + std::to_string(result.status) +
                                                               ", response.reason = " + result.reason}});
}

}  // namespace

bool ToviDownloadTask::cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    return true;
}

void ToviDownloadTask::download(const std::string& url, const std::string& savePath, VELKDownloadPriority,
                                Progress progress, Completion completion) {
    std::shared_ptr<ToviDownloadTask> self = shared_from_this();
    tovi::DownloadRegistry& registry = tovi::DownloadRegistry::instance();
    // Numbered here, on the caller's thread, so that the download asked for last is the newest one
    // whichever thread starts first.
    const uint64_t number = registry.reserveNumber();
    std::function<void()> body = [self = std::move(self), number, url, savePath, progress = std::move(progress),
                                  completion = std::move(completion)] {
        self->run(number, url, savePath, progress, completion);
    };
    if (tovi::LibraryThreads::instance().start(tovi::LibraryThreads::Kind::Download, std::move(body)) == 0) {
        registry.releaseNumber(number);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread for the download");
    }
}

bool ToviDownloadTask::isCancelled() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
}

void ToviDownloadTask::run(uint64_t number, const std::string& url, const std::string& savePath,
                           const Progress& progress, const Completion& completion) {
    ReservedNumber reservedNumber(number);
    bool reported = false;
    // Each call is checked against cancel just before it begins, and made with no lock held.
    auto report = [&](int code, std::shared_ptr<ToviError> error) {
        reported = true;  // a completion that throws is not called a second time
        if (completion && !isCancelled()) completion(code, std::move(error));
    };
    try {
        tovi::DownloadResult result;
        {
            tovi::Downloader downloader(url, savePath);
            downloader.progress = [this, &progress](long long current, long long total) {
                // Converted to int as the interface has it: beyond 2 GiB the values wrap.
                if (progress && !isCancelled()) progress(static_cast<int>(current), static_cast<int>(total));
            };
            downloader.stopped = false;
            Registration registration(&downloader);
            // Cancelled before it opened the file, or superseded by a newer download of the same
            // path: no transfer, the file is left to the newer download. Uncancelled, that ends as
            // a stopped download does, with no response.
            if (!isCancelled() && registration.claimOutputPath(number) && !isCancelled()) {
                result = downloader.Download(downloader.requestPath, downloader.outputPath);
            }
        }
        report(result ? result.status : -1, completionError(result));
    } catch (...) {
        // Nothing leaves the download thread; the caller still gets its one completion.
        if (!reported) {
            try {
                report(-1, ToviError::errorWithCode(-1, "no response"));
            } catch (...) {
            }
        }
    }
}
