/*
 * Streams a list of source files into a new zip through minizip, one deflated entry after another.
 * write() opens the archive, hands one shared read block to addEntry() for each file, and closes
 * the handle before it syncs the path, because the central directory reaches the file only at
 * close. A minizip call that fails on this path becomes a PublishError, and ZipHandle closes an
 * archive that is still open while the exception unwinds.
 */
#include "publish/PackageZipWriter.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <vector>

#include "publish/FileIo.h"
#include "publish/Names.h"
#include "publish/PublishError.h"

namespace tovi::publish {

namespace {

constexpr size_t kReadBlockSize = 64 * 1024;
constexpr uint64_t kZip64Threshold = 0xFFFFFFFFull;
// Made by Unix (3) with zip 2.0, so extractors take the mode from the upper external attribute bits.
constexpr uLong kVersionMadeBy = (3u << 8) | 20u;
constexpr uLong kRegularFileMode = 0100644;
// General-purpose bit 11: the name is UTF-8.
constexpr uLong kUtf8NameFlag = 1u << 11;

bool isAscii(const std::string& text) {
    for (char c : text) {
        // A plain char may be signed: without the cast, byte 0xC3 would compare as -61 and pass
        // for ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Closes the zip on every way out; close() reports whether the central directory was written.
class ZipHandle {
public:
    explicit ZipHandle(zipFile zip) : zip_(zip) {}
    ~ZipHandle() {
        if (zip_) zipClose(zip_, nullptr);
    }
    ZipHandle(const ZipHandle&) = delete;
    ZipHandle& operator=(const ZipHandle&) = delete;

    zipFile get() const { return zip_; }
    bool close() {
        zipFile zip = zip_;
        // Cleared before the call, so the destructor cannot close the same handle again, even when
        // zipClose fails.
        zip_ = nullptr;
        return zipClose(zip, nullptr) == ZIP_OK;
    }

private:
    zipFile zip_;
};

zip_fileinfo fixedEntryInfo() {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 1980;  // the first time a zip can hold: 1980-01-01 00:00:00
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    // Zero makes minizip build the stamp from tmz_date, whose months count from 0, so tm_mon 0 is
    // January.
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = kRegularFileMode << 16;
    return info;
}

void addEntry(zipFile zip, const SourceFile& file, const std::string& zipPath, std::vector<char>& block) {
    FileDescriptor in = FileIo::openRegularForReading(file.path);
    struct stat status {};
    ::fstat(in.get(), &status);
    // Decided before the entry is opened, as the local header depends on it. A size of 4294967294
    // still fits the 32-bit field; 4294967295 is the zip64 marker itself and so needs zip64.
    const int zip64 = static_cast<uint64_t>(status.st_size) >= kZip64Threshold ? 1 : 0;
    const zip_fileinfo info = fixedEntryInfo();
    const uLong flags = isAscii(file.relative) ? 0 : kUtf8NameFlag;
    // Negative window bits make zlib write raw deflate data without its own header, which is what
    // a zip entry holds.
    if (zipOpenNewFileInZip4_64(zip, file.relative.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                PackageZipWriter::kCompressionLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                nullptr, 0, kVersionMadeBy, flags, zip64) != ZIP_OK) {
        throw PublishError("cannot write the zip " + inQuotes(zipPath) + " (entry " + inQuotes(file.relative) + ")");
    }
    for (;;) {
        const size_t n = FileIo::read(in, block.data(), block.size(), file.path);
        if (n == 0) break;
        if (zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            throw PublishError("cannot write the zip " + inQuotes(zipPath) + " (entry " + inQuotes(file.relative) +
                               ")");
        }
    }
    if (zipCloseFileInZip(zip) != ZIP_OK) {
        throw PublishError("cannot write the zip " + inQuotes(zipPath) + " (entry " + inQuotes(file.relative) + ")");
    }
}

}  // namespace

void PackageZipWriter::write(const std::vector<SourceFile>& files, const std::string& zipPath) {
    ZipHandle zip(zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE));
    if (!zip.get()) throw PublishError("cannot create the zip " + inQuotes(zipPath));
    std::vector<char> block(kReadBlockSize);
    for (const SourceFile& file : files) addEntry(zip.get(), file, zipPath, block);
    if (!zip.close()) throw PublishError("cannot write the zip " + inQuotes(zipPath));
    FileIo::syncPath(zipPath);
}

}  // namespace tovi::publish
