#include "publish/ZipInnerDigests.h"

#include <openssl/evp.h>
#include <unzip.h>

#include <memory>
#include <set>
#include <vector>

#include "defaults/file/ToviZipEntryName.h"
#include "publish/Names.h"
#include "publish/PublishError.h"

namespace tovi::publish {

namespace {

constexpr size_t kReadBlockSize = 64 * 1024;
constexpr uLong kEncryptedFlag = 0x1;
constexpr uLong kMethodStored = 0;
constexpr uLong kMethodDeflate = 8;

// The digest of bytes handed in pieces.
class Md5Stream {
public:
    Md5Stream() : context_(EVP_MD_CTX_new()) {
        ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) == 1;
    }
    void add(const void* data, size_t size) { ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1; }
    // Lower-case hexadecimal; "" when the digest could not be made.
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return "";
        static const char kDigits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += kDigits[digest[i] >> 4];
            text += kDigits[digest[i] & 0x0F];
        }
        return text;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
    bool ok_ = false;
};

class UnzipHandle {
public:
    explicit UnzipHandle(unzFile file) : file_(file) {}
    ~UnzipHandle() {
        if (file_) unzClose(file_);
    }
    UnzipHandle(const UnzipHandle&) = delete;
    UnzipHandle& operator=(const UnzipHandle&) = delete;
    unzFile get() const { return file_; }

private:
    unzFile file_;
};

bool isClutter(const std::string& name) {
    return name.find("__MACOSX/") != std::string::npos || name.find("__MACOSX\\") != std::string::npos;
}

std::string joined(const std::vector<std::string>& segments, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) path += '/';
        path += segments[i];
    }
    return path;
}

std::string entryDigest(unzFile zip, const std::string& where, std::vector<char>& block) {
    if (unzOpenCurrentFile(zip) != UNZ_OK) throw PublishError(where + " cannot be opened");
    Md5Stream digest;
    for (;;) {
        const int n = unzReadCurrentFile(zip, block.data(), static_cast<unsigned>(block.size()));
        if (n < 0) {
            unzCloseCurrentFile(zip);
            throw PublishError(where + " cannot be read (damaged data)");
        }
        if (n == 0) break;
        digest.add(block.data(), static_cast<size_t>(n));
    }
    if (unzCloseCurrentFile(zip) != UNZ_OK) throw PublishError(where + " fails its CRC check");
    const std::string text = digest.finish();
    if (text.empty()) throw PublishError(where + ": no digest could be made");
    return text;
}

}  // namespace

std::map<std::string, std::string> ZipInnerDigests::read(const std::string& zipPath, const std::string& shownName) {
    const std::string archive = "the zip " + inQuotes(shownName);
    UnzipHandle handle(unzOpen64(zipPath.c_str()));
    unzFile zip = handle.get();
    if (!zip) throw PublishError(archive + " is not a zip archive with files in it");
    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) throw PublishError(archive + " cannot be read");

    std::map<std::string, std::string> digests;
    std::set<std::string> folders;  // every folder some entry needs
    std::vector<char> block(kReadBlockSize);
    for (ZPOS64_T index = 0; index < global.number_entry; ++index) {
        if (index > 0 && unzGoToNextFile(zip) != UNZ_OK) throw PublishError(archive + " cannot be read");
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            throw PublishError(archive + " cannot be read");
        }
        std::vector<char> nameBuffer(info.size_filename + 1, '\0');
        if (unzGetCurrentFileInfo64(zip, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            throw PublishError(archive + " cannot be read");
        }
        // Up to a NUL, as the extractor reads it.
        const std::string name(nameBuffer.data());
        const std::string where = archive + ": the entry " + inQuotes(name);
        if (isClutter(name)) continue;  // the extractor skips it too
        if (!isValidUtf8(name)) throw PublishError(where + " has a name that is not UTF-8");
        const ToviZipEntryName entry = ToviZipEntryName::parse(name);
        if (entry.skipped) throw PublishError(where + " leaves the unzip folder");
        const size_t folderDepth = entry.isDirectory ? entry.segments.size() : entry.segments.size() - 1;
        for (size_t depth = 1; depth <= folderDepth; ++depth) folders.insert(joined(entry.segments, depth));
        if (entry.isDirectory) continue;

        if ((info.flag & kEncryptedFlag) != 0) throw PublishError(where + " is encrypted");
        if (info.compression_method != kMethodStored && info.compression_method != kMethodDeflate) {
            throw PublishError(where + " is neither stored nor deflated");
        }
        const std::string key = joined(entry.segments, entry.segments.size());
        const std::string digest = entryDigest(zip, where, block);
        if (!digests.emplace(key, digest).second) throw PublishError(archive + " holds " + inQuotes(key) + " twice");
    }
    for (const std::string& folder : folders) {
        if (digests.count(folder) != 0) {
            throw PublishError(archive + " holds " + inQuotes(folder) + " as a file and as a folder");
        }
    }
    if (digests.empty()) throw PublishError(archive + " holds no files; the client would get an empty folder");
    return digests;
}

}  // namespace tovi::publish
