#include "tovi/ToviFileImpl.h"

#include <unzip.h>

#include <algorithm>
#include <vector>

#include "core/mediator/ToviLog.h"
#include "defaults/file/ToviZipEntryName.h"
#include "defaults/file/ToviZipOutputTree.h"
#include "platform/Platform.h"
#include "tovi/ToviUtil.h"

namespace platform = tovi::platform;

namespace {

constexpr size_t kReadBlockSize = 8192;
constexpr size_t kNameBufferSize = 256;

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

uint32_t littleEndian32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t littleEndian16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// minizip 1.1 cannot open an archive whose end record sits at offset 0, which is exactly the
// archive without entries. Recognise that record (optionally followed by its comment) ourselves.
bool isBareEmptyArchive(const std::string& path) {
    constexpr size_t kRecordSize = 22;
    constexpr size_t kMaxSize = kRecordSize + 0xFFFF;
    platform::FileHandle file = platform::openForReading(path, nullptr);
    if (file == platform::kInvalidFile) return false;
    std::vector<unsigned char> bytes(kMaxSize + 1);
    size_t total = 0;
    bool readFailed = false;
    while (total < bytes.size()) {
        int64_t n = platform::readFile(file, bytes.data() + total, bytes.size() - total);
        if (n < 0) {
            readFailed = true;
            break;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    platform::closeFile(file, nullptr);
    if (readFailed || total < kRecordSize || total > kMaxSize) return false;
    const unsigned char* r = bytes.data();
    return littleEndian32(r) == 0x06054b50 && littleEndian16(r + 4) == 0 && littleEndian16(r + 6) == 0 &&
           littleEndian16(r + 8) == 0 && littleEndian16(r + 10) == 0 && littleEndian32(r + 12) == 0 &&
           littleEndian32(r + 16) == 0 && littleEndian16(r + 20) == total - kRecordSize;
}

}  // namespace

ToviFileImpl::ToviFileImpl() = default;
ToviFileImpl::ToviFileImpl(const ToviFileImpl&) : VELKFileProtocol() {}
ToviFileImpl::ToviFileImpl(ToviFileImpl&&) noexcept : VELKFileProtocol() {}
ToviFileImpl& ToviFileImpl::operator=(const ToviFileImpl&) { return *this; }
ToviFileImpl& ToviFileImpl::operator=(ToviFileImpl&&) noexcept { return *this; }

std::shared_ptr<ToviError> ToviFileImpl::unzipFileAtPath(const std::string& archivePath,
                                                         const std::string& destination, bool allowExisting,
                                                         const std::string& /*text*/) {
    // Only a regular file is opened: a FIFO would block the open inside minizip.
    if (!platform::isReadableRegularFile(archivePath)) {
        return fileError(1, kOpenArchiveFailed, archivePath);
    }
    ArchiveHandle archive(unzOpen64(archivePath.c_str()));
    if (!archive.get()) {
        if (isBareEmptyArchive(archivePath)) return nullptr;
        return fileError(1, kOpenArchiveFailed, archivePath);
    }
    unzFile zip = archive.get();

    unz_global_info64 globalInfo;
    if (unzGetGlobalInfo64(zip, &globalInfo) != UNZ_OK) {
        return fileError(2, kGlobalInfoFailed, archivePath);
    }

    const std::string separator(1, platform::kPathSeparator);
    const std::string foreignSeparator = platform::kPathSeparator == '/' ? "\\" : "/";
    ToviZipOutputTree outputs(destination);
    std::vector<char> nameBuffer(kNameBufferSize);
    std::vector<char> block(kReadBlockSize);

    // Skipped entries move on without looking at the result: a failed step shows at the next
    // entry's information (error 3).
    auto skipEntry = [zip] {
        unzCloseCurrentFile(zip);
        unzGoToNextFile(zip);
    };

    for (ZPOS64_T index = 0; index < globalInfo.number_entry; ++index) {
        unz_file_info64 info;
        std::fill(nameBuffer.begin(), nameBuffer.end(), '\0');
        if (unzGetCurrentFileInfo64(zip, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            return fileError(3, kFileInfoFailed, archivePath);
        }
        // Long names: size the buffer from the entry and read again, so the name is never cut and
        // always terminated.
        if (info.size_filename >= nameBuffer.size()) {
            nameBuffer.assign(info.size_filename + 1, '\0');
            if (unzGetCurrentFileInfo64(zip, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0, nullptr, 0) !=
                UNZ_OK) {
                return fileError(3, kFileInfoFailed, archivePath);
            }
        }
        const std::string name(nameBuffer.data());
        const ToviZipEntryName entry = ToviZipEntryName::parse(name);
        if (entry.skipped) {
            skipEntry();
            continue;
        }
        const std::string outputPath =
            ToviUtil::replacePartOfString(destination + separator + name, foreignSeparator, separator);

        // Create the output's folders, never through a symbolic link; a failure is only logged here
        // and becomes error 6 when a file is to be written there.
        std::string folderError;
        const size_t folderDepth = entry.isDirectory ? entry.segments.size() : entry.segments.size() - 1;
        platform::FileHandle folder = outputs.folder(entry.segments, folderDepth, &folderError);
        if (folder == platform::kInvalidFile) {
            TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::ensureDirectoryExist",
                     "Error : count not create directory: {}, {}", outputPath, folderError);
        }
        if (entry.isDirectory) {
            skipEntry();
            continue;
        }
        const std::string& leaf = entry.segments.back();

        if (!allowExisting && folder != platform::kInvalidFile &&
            platform::isReadableRegularFileInDirectory(folder, leaf)) {
            return fileError(4, kFileExists, outputPath);
        }

        // Without a password minizip would hand out the ciphertext, and it copies methods it cannot
        // inflate (bzip2) raw: neither may pass as the entry's content.
        if ((info.flag & kEncryptedFlag) != 0 ||
            (info.compression_method != kMethodStored && info.compression_method != kMethodDeflate) ||
            unzOpenCurrentFile(zip) != UNZ_OK) {
            return fileError(5, kOpenEntryFailed, archivePath);
        }

        if (folder == platform::kInvalidFile) {
            unzCloseCurrentFile(zip);
            return fileError(6, kCreateOutputFailed, archivePath);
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
                return fileError(6, kCreateOutputFailed, archivePath);
        }

        bool written = true;
        bool readFailed = false;
        uint64_t size = 0;
        for (;;) {
            int n = unzReadCurrentFile(zip, block.data(), static_cast<unsigned>(block.size()));
            if (n < 0) readFailed = true;
            if (n <= 0) break;
            size += static_cast<uint64_t>(n);
            if (!platform::writeAll(output, block.data(), static_cast<size_t>(n), nullptr)) {
                written = false;
                break;
            }
        }
        // A failed close (a full disk on a delayed write) loses data just as a failed write does.
        if (!platform::closeFile(output, nullptr)) written = false;
        if (!written) {
            platform::removeFileInDirectory(folder, leaf, nullptr);
            unzCloseCurrentFile(zip);
            return fileError(6, kCreateOutputFailed, archivePath);
        }
        // Data that does not inflate, inflates to another size than recorded, or fails its checksum
        // (which the close reports once all was read) is no content: not kept, not passed over, since
        // an item need not list the digests that would find it.
        const bool checksumFailed = unzCloseCurrentFile(zip) != UNZ_OK;
        if (readFailed || checksumFailed || size != info.uncompressed_size) {
            platform::removeFileInDirectory(folder, leaf, nullptr);
            return fileError(5, kOpenEntryFailed, archivePath);
        }

        if (index + 1 == globalInfo.number_entry) break;
        if (unzGoToNextFile(zip) != UNZ_OK) {
            return fileError(7, kNextEntryFailed, archivePath);
        }
    }
    return nullptr;
}
