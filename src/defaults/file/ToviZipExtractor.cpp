#include "defaults/file/ToviZipExtractor.h"

#include <unzip.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/mediator/ToviLog.h"
#include "defaults/file/ToviZipArchiveFile.h"
#include "defaults/file/ToviZipEntryName.h"
#include "defaults/file/ToviZipOutputTree.h"
#include "platform/Platform.h"
#include "threads/WorkerSet.h"
#include "tovi/ToviUtil.h"

namespace platform = tovi::platform;

namespace {

constexpr size_t kReadBlockSize = 8192;
constexpr size_t kNameBufferSize = 256;

// Below this an archive is extracted in one pass: queueing its entries costs more than it saves.
constexpr uint64_t kWindowsFromBytes = 1024 * 1024;

// General-purpose flag bit 0: the entry is encrypted (with bit 6 also "strong" encryption).
constexpr uLong kEncryptedFlag = 0x1;
constexpr uLong kMethodStored = 0;
constexpr uLong kMethodDeflate = 8;

constexpr const char* kOpenArchiveFailed = "无法打开文件：";
constexpr const char* kGlobalInfoFailed = "Failed to get global info：";
constexpr const char* kFileInfoFailed = "Failed to get file info：";
constexpr const char* kFileExists = "文件已存在：";
constexpr const char* kOpenEntryFailed = "Failed to open file in ZIP：";
constexpr const char* kCreateOutputFailed = "Failed to create output file：";
constexpr const char* kNextEntryFailed = "Failed to go to next file in ZIP：";

std::shared_ptr<ToviError> fileError(int code, const char* text, const std::string& path) {
    return std::make_shared<ToviError>(kToviFileErrorDomain, code,
                                       ToviError::UserInfo{{kToviLocalizedDescriptionKey, text + path}});
}

// The error an entry's content ended with (the entry writer's codes).
std::shared_ptr<ToviError> contentError(int code, const std::string& archivePath) {
    return code == 6 ? fileError(6, kCreateOutputFailed, archivePath) : fileError(5, kOpenEntryFailed, archivePath);
}

void logFolderFailure(const std::string& outputPath, const std::string& text) {
    TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::ensureDirectoryExist", "Error : count not create directory: {}, {}",
             outputPath, text);
}

// Closes the archive on every way out.
class ArchiveHandle {
public:
    explicit ArchiveHandle(unzFile file) : file_(file) {}
    ~ArchiveHandle() {
        if (file_) unzClose(file_);
    }
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;
    unzFile get() const { return file_; }

private:
    unzFile file_;
};

// One run of the entry loop. With a writer, file entries are queued as jobs and their content is
// written a window at a time on several threads; without one, each is written at once.
class Extraction {
public:
    Extraction(const std::string& archivePath, const std::string& destination, bool allowExisting,
               ToviZipEntryWriter* writer, size_t window)
        : archivePath_(archivePath),
          destination_(destination),
          allowExisting_(allowExisting),
          writer_(writer),
          window_(std::max<size_t>(1, window)),
          outputs_(destination) {
        // A job holds its open output from the moment it is queued: queueing never allocates.
        if (writer_) jobs_.reserve(window_);
    }

    ~Extraction() {
        // Only an exception leaves jobs behind: nothing of the window stays half-written.
        if (!jobs_.empty()) undoFrom(0);
    }

    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    std::shared_ptr<ToviError> run(unzFile zip, ZPOS64_T count);

private:
    struct FolderFailure {
        uint64_t entry;
        std::string outputPath;
        std::string text;
    };

    // The one-thread data step: the entry opened in `zip` into `output`.
    std::shared_ptr<ToviError> writeHere(unzFile zip, const unz_file_info64& info, platform::FileHandle folder,
                                         const std::string& leaf, platform::FileHandle output);
    // Writes the queued jobs; the first failure in entry order, with what came after it taken back.
    std::shared_ptr<ToviError> flush();
    // The answer at a failure found in the loop: a queued entry's failure comes before it.
    std::shared_ptr<ToviError> fail(std::shared_ptr<ToviError> error) {
        std::shared_ptr<ToviError> first = flush();
        return first ? first : error;
    }
    // Takes back the outputs of jobs_[from] and later, and the folders made for entries after
    // jobs_[from]'s own.
    void undoFrom(size_t from);
    void noteFolderFailure(uint64_t entry, const std::string& outputPath, const std::string& text);
    void reportFolderFailuresThrough(uint64_t entry);

    const std::string& archivePath_;
    const std::string& destination_;
    const bool allowExisting_;
    ToviZipEntryWriter* const writer_;
    const size_t window_;
    ToviZipOutputTree outputs_;
    std::vector<ToviZipEntryJob> jobs_;
    // Logged once the entries before them are known to have been written.
    std::vector<FolderFailure> folderFailures_;
    std::vector<char> block_;
};

std::shared_ptr<ToviError> Extraction::run(unzFile zip, ZPOS64_T count) {
    const std::string separator(1, platform::kPathSeparator);
    const std::string foreignSeparator = platform::kPathSeparator == '/' ? "\\" : "/";
    std::vector<char> nameBuffer(kNameBufferSize);

    // Skipped entries move on without looking at the result: a failed step shows at the next
    // entry's information (error 3).
    auto skipEntry = [zip] {
        unzCloseCurrentFile(zip);
        unzGoToNextFile(zip);
    };

    for (ZPOS64_T index = 0; index < count; ++index) {
        unz_file_info64 info;
        std::fill(nameBuffer.begin(), nameBuffer.end(), '\0');
        if (unzGetCurrentFileInfo64(zip, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            return fail(fileError(3, kFileInfoFailed, archivePath_));
        }
        // Long names: size the buffer from the entry and read again, so the name is never cut and
        // always terminated.
        if (info.size_filename >= nameBuffer.size()) {
            nameBuffer.assign(info.size_filename + 1, '\0');
            if (unzGetCurrentFileInfo64(zip, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0, nullptr, 0) !=
                UNZ_OK) {
                return fail(fileError(3, kFileInfoFailed, archivePath_));
            }
        }
        const std::string name(nameBuffer.data());
        const ToviZipEntryName entry = ToviZipEntryName::parse(name);
        if (entry.skipped) {
            skipEntry();
            continue;
        }
        const std::string outputPath =
            ToviUtil::replacePartOfString(destination_ + separator + name, foreignSeparator, separator);

        // Create the output's folders, never through a symbolic link; a failure is only logged here
        // and becomes error 6 when a file is to be written there.
        std::string folderError;
        const size_t folderDepth = entry.isDirectory ? entry.segments.size() : entry.segments.size() - 1;
        platform::FileHandle folder = outputs_.folder(entry.segments, folderDepth, index, &folderError);
        if (folder == platform::kInvalidFile) noteFolderFailure(index, outputPath, folderError);
        if (entry.isDirectory) {
            skipEntry();
            continue;
        }
        const std::string& leaf = entry.segments.back();

        if (!allowExisting_ && folder != platform::kInvalidFile &&
            platform::isReadableRegularFileInDirectory(folder, leaf)) {
            return fail(fileError(4, kFileExists, outputPath));
        }

        // Without a password minizip would hand out the ciphertext, and it copies methods it cannot
        // inflate (bzip2) raw: neither may pass as the entry's content.
        if ((info.flag & kEncryptedFlag) != 0 ||
            (info.compression_method != kMethodStored && info.compression_method != kMethodDeflate) ||
            unzOpenCurrentFile(zip) != UNZ_OK) {
            return fail(fileError(5, kOpenEntryFailed, archivePath_));
        }

        if (folder == platform::kInvalidFile) {
            unzCloseCurrentFile(zip);
            return fail(fileError(6, kCreateOutputFailed, archivePath_));
        }
        platform::FileHandle output = platform::kInvalidFile;
        switch (platform::createFileInDirectory(folder, leaf, &output, nullptr)) {
            case platform::CreateFileResult::Created:
                break;
            case platform::CreateFileResult::Exists:
                // Whatever is there (a file, a folder, a link) stays as it was.
                skipEntry();
                continue;
            case platform::CreateFileResult::Failed:
                unzCloseCurrentFile(zip);
                return fail(fileError(6, kCreateOutputFailed, archivePath_));
        }

        if (writer_) {
            jobs_.emplace_back();
            ToviZipEntryJob& queued = jobs_.back();
            queued.entry = index;
            queued.output = output;
            queued.segments = entry.segments;
            unzGetFilePos64(zip, &queued.position);
            queued.dataOffset = unzGetCurrentFileZStreamPos64(zip);
            queued.compressedSize = info.compressed_size;
            queued.uncompressedSize = info.uncompressed_size;
            queued.crc = static_cast<uint32_t>(info.crc);
            queued.method = info.compression_method;
            // The job reads the entry again on a handle of its own.
            unzCloseCurrentFile(zip);
            if (jobs_.size() >= window_) {
                if (std::shared_ptr<ToviError> error = flush()) return error;
            }
        } else {
            if (std::shared_ptr<ToviError> error = writeHere(zip, info, folder, leaf, output)) return error;
            outputs_.keepFoldersMade();
        }

        if (index + 1 == count) break;
        if (unzGoToNextFile(zip) != UNZ_OK) {
            return fail(fileError(7, kNextEntryFailed, archivePath_));
        }
    }
    return fail(nullptr);
}

std::shared_ptr<ToviError> Extraction::writeHere(unzFile zip, const unz_file_info64& info, platform::FileHandle folder,
                                                 const std::string& leaf, platform::FileHandle output) {
    block_.resize(kReadBlockSize);
    bool written = true;
    bool readFailed = false;
    uint64_t size = 0;
    for (;;) {
        int n = unzReadCurrentFile(zip, block_.data(), static_cast<unsigned>(block_.size()));
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        size += static_cast<uint64_t>(n);
        if (!platform::writeAll(output, block_.data(), static_cast<size_t>(n), nullptr)) {
            written = false;
            break;
        }
    }
    // A failed close (a full disk on a delayed write) loses data just as a failed write does.
    if (!platform::closeFile(output, nullptr)) written = false;
    if (!written) {
        platform::removeFileInDirectory(folder, leaf, nullptr);
        unzCloseCurrentFile(zip);
        return fileError(6, kCreateOutputFailed, archivePath_);
    }
    // Data that does not inflate, inflates to another size than recorded, or fails its checksum
    // (which the close reports once all was read) is no content: not kept, not passed over, since
    // an item need not list the digests that would find it.
    const bool checksumFailed = unzCloseCurrentFile(zip) != UNZ_OK;
    if (readFailed || checksumFailed || size != info.uncompressed_size) {
        platform::removeFileInDirectory(folder, leaf, nullptr);
        return fileError(5, kOpenEntryFailed, archivePath_);
    }
    return nullptr;
}

std::shared_ptr<ToviError> Extraction::flush() {
    if (!writer_) {
        reportFolderFailuresThrough(UINT64_MAX);
        return nullptr;
    }
    std::vector<int> results(jobs_.size(), 0);
    const size_t failed = jobs_.empty() ? 0
                                        : tovi::WorkerSet::instance().run(jobs_.size(), [&](size_t i) {
                                              results[i] = writer_->write(jobs_[i]);
                                              return results[i] == 0;
                                          });
    if (failed < jobs_.size()) {
        const uint64_t entry = jobs_[failed].entry;
        undoFrom(failed);
        reportFolderFailuresThrough(entry);
        return contentError(results[failed], archivePath_);
    }
    jobs_.clear();
    outputs_.keepFoldersMade();
    reportFolderFailuresThrough(UINT64_MAX);
    return nullptr;
}

void Extraction::undoFrom(size_t from) {
    for (size_t i = from; i < jobs_.size(); ++i) {
        ToviZipEntryJob& job = jobs_[i];
        // Jobs that never started still hold their file open.
        if (job.output != platform::kInvalidFile) {
            platform::closeFile(job.output, nullptr);
            job.output = platform::kInvalidFile;
        }
        outputs_.removeFile(job.segments);
    }
    // The failing entry keeps its folders, as it does when it fails on one thread; the folders of
    // the entries after it were not to be made.
    if (from < jobs_.size()) outputs_.removeFoldersMadeAfter(jobs_[from].entry);
    jobs_.clear();
}

void Extraction::noteFolderFailure(uint64_t entry, const std::string& outputPath, const std::string& text) {
    if (!writer_) {
        logFolderFailure(outputPath, text);
        return;
    }
    folderFailures_.push_back({entry, outputPath, text});
}

void Extraction::reportFolderFailuresThrough(uint64_t entry) {
    for (const FolderFailure& failure : folderFailures_) {
        if (failure.entry <= entry) logFolderFailure(failure.outputPath, failure.text);
    }
    folderFailures_.clear();
}

}  // namespace

std::shared_ptr<ToviError> toviExtractZip(const std::string& archivePath, const std::string& destination,
                                          bool allowExisting, const ToviZipExtractOptions& options) {
    // Opened once, as a regular file only: a FIFO would block an open inside minizip.
    std::unique_ptr<ToviZipArchiveFile> file = ToviZipArchiveFile::open(archivePath);
    if (!file) return fileError(1, kOpenArchiveFailed, archivePath);
    ArchiveHandle archive(file->openZip());
    if (!archive.get()) {
        if (file->isBareEmptyArchive()) return nullptr;
        return fileError(1, kOpenArchiveFailed, archivePath);
    }
    unzFile zip = archive.get();

    unz_global_info64 globalInfo;
    if (unzGetGlobalInfo64(zip, &globalInfo) != UNZ_OK) {
        return fileError(2, kGlobalInfoFailed, archivePath);
    }

    // An archive of one large entry goes through a window too: the direct decoding is the faster
    // one even on the calling thread alone, where a window of one entry runs.
    bool several = options.threads == ToviZipExtractOptions::Threads::Several;
    if (options.threads == ToviZipExtractOptions::Threads::Automatic) several = file->size() >= kWindowsFromBytes;
    std::unique_ptr<ToviZipEntryWriter> writer;
    if (several) writer = std::make_unique<ToviZipEntryWriter>(*file, options.inflater);
    Extraction extraction(archivePath, destination, allowExisting, writer.get(), options.window);
    return extraction.run(zip, globalInfo.number_entry);
}
