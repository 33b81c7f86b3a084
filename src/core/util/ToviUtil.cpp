#include "tovi/ToviUtil.h"

#include <openssl/evp.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "core/mediator/ToviLog.h"
#include "core/util/DigestLevers.h"
#include "core/util/FileDigestCheck.h"
#include "core/util/Md5Stream.h"
#include "platform/Platform.h"
#include "threads/WorkerSet.h"

namespace platform = tovi::platform;

namespace {

// Large enough that the reads cost little beside the digest, small enough to stay in the cache
// the digest reads them back from.
constexpr size_t kReadBlockSize = 128 * 1024;
constexpr size_t kSmallReadBlockSize = 4096;

constexpr const char* kMismatchFormat = "File md5 verification failed: {}, expected md5: {}, file md5: {}";

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

enum class VersionPart { Number, NotComparable };

// A comparable part is a non-empty run of digits whose value fits a signed 32-bit int.
VersionPart parseVersionPart(const std::string& part, int32_t* value) {
    if (part.empty()) {
        return VersionPart::NotComparable;
    }
    int64_t result = 0;
    for (char c : part) {
        if (!isAsciiDigit(c)) {
            return VersionPart::NotComparable;
        }
        result = result * 10 + (c - '0');
        if (result > std::numeric_limits<int32_t>::max()) {
            return VersionPart::NotComparable;
        }
    }
    *value = static_cast<int32_t>(result);
    return VersionPart::Number;
}

// Archive clutter: "__MACOSX" as any component, ".DS_Store" as the last one. Both separators count,
// since the paths may come from archives made on either kind of system.
bool isExemptFromDigestCheck(const std::string& path) {
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of("/\\", start);
        const bool last = end == std::string::npos;
        const std::string component = path.substr(start, last ? std::string::npos : end - start);
        if (component == "__MACOSX" || (last && component == ".DS_Store")) {
            return true;
        }
        if (last) {
            return false;
        }
        start = end + 1;
    }
}

// How one file's check ended; a mismatch keeps what its log line names.
struct FileCheck {
    enum class Result { Passed, Failed, Mismatch, UnsafeKey };
    Result result = Result::Passed;
    std::string path;
    std::string fileMd5;
};

// The file must be a readable regular file whose digest, read now or known (knownMd5 not null), is
// md5. Logs nothing.
FileCheck checkFileDigest(const std::string& path, const std::string& md5, const std::string* knownMd5) {
    if (!ToviUtil::isFileExist(path) || ToviUtil::isDirectory(path)) {
        return {FileCheck::Result::Failed, std::string(), std::string()};
    }
    std::string fileMd5 = knownMd5 ? *knownMd5 : ToviUtil::md5File(path);
    if (fileMd5 == md5) {
        return {FileCheck::Result::Passed, std::string(), std::string()};
    }
    return {FileCheck::Result::Mismatch, path, std::move(fileMd5)};
}

bool reportFileCheck(const FileCheck& check, const std::string& md5, const char* function) {
    if (check.result == FileCheck::Result::Mismatch) {
        TOVI_LOG(VELKLogLevel::Error, function, kMismatchFormat, check.path, md5, check.fileMd5);
    }
    return check.result == FileCheck::Result::Passed;
}

bool compareFileDigest(const std::string& path, const std::string& md5, const char* function) {
    return reportFileCheck(checkFileDigest(path, md5, nullptr), md5, function);
}

// A key names a file inside the folder: relative, no "..", either separator.
bool innerPathFromKey(const std::string& key, std::string* relative) {
    std::string converted = key;
    for (char& c : converted) {
        if (c == '\\' || c == '/') {
            c = platform::kPathSeparator;
        }
    }
    if (std::filesystem::path(converted).has_root_path()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t end = converted.find(platform::kPathSeparator, start);
        if (converted.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    *relative = converted;
    return true;
}

}  // namespace

ToviUtil& ToviUtil::operator=(const ToviUtil&) { return *this; }

ToviUtil& ToviUtil::operator=(ToviUtil&&) noexcept { return *this; }

bool ToviUtil::checkAppVersion(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return false;
    }
    std::vector<std::string> partsA = split(a, '.');
    std::vector<std::string> partsB = split(b, '.');
    while (partsA.size() < partsB.size()) {
        partsA.emplace_back("0");
    }
    while (partsB.size() < partsA.size()) {
        partsB.emplace_back("0");
    }
    if (partsA.empty()) {
        return false;
    }
    for (size_t i = 0; i < partsA.size(); ++i) {
        int32_t valueA = 0;
        int32_t valueB = 0;
        if (parseVersionPart(partsA[i], &valueA) != VersionPart::Number ||
            parseVersionPart(partsB[i], &valueB) != VersionPart::Number) {
            TOVI_LOG(VELKLogLevel::Warn, "ToviUtil::checkAppVersion", "含有非数字，则无法比较，忽略");
            return false;
        }
        if (valueA != valueB) {
            TOVI_LOG(VELKLogLevel::Warn, "ToviUtil::checkAppVersion", "appVerNum: {}", valueA);
            TOVI_LOG(VELKLogLevel::Warn, "ToviUtil::checkAppVersion", "maxVerNum: {}", valueB);
            return valueA > valueB;
        }
    }
    return false;
}

bool ToviUtil::checkAppVersion(const std::string& appVersion, const std::string& minVersion,
                               const std::string& maxVersion) {
    if (checkAppVersion(minVersion, appVersion)) {
        TOVI_LOG(VELKLogLevel::Warn, "ToviUtil::checkAppVersion", "检查最低版本限制：不通过");
        return false;
    }
    return !checkAppVersion(appVersion, maxVersion);
}

bool ToviUtil::checkMD5ForFile(const std::string& path, const std::string& md5) {
    if (path.empty() || md5.empty()) {
        return false;
    }
    if (isExemptFromDigestCheck(path)) {
        return true;
    }
    return compareFileDigest(path, md5, "ToviUtil::checkMD5ForFile");
}

bool ToviUtil::checkMD5ForFileStrict(const std::string& path, const std::string& md5) {
    if (path.empty() || md5.empty()) {
        return false;
    }
    return compareFileDigest(path, md5, "ToviUtil::checkMD5ForFileStrict");
}

bool ToviUtil::checkInnerMD5ForFolder(const std::string& folder, const std::map<std::string, std::string>& md5s) {
    std::vector<const std::pair<const std::string, std::string>*> entries;
    entries.reserve(md5s.size());
    for (const auto& entry : md5s) entries.push_back(&entry);
    // The entries are checked on several threads, each without a log line; the answer and the one
    // line logged are those of the first failing entry in key order, as a loop that stops there
    // gives them. Entries after it may have been read meanwhile; nothing else differs.
    std::vector<FileCheck> checks(entries.size());
    auto checkEntry = [&](size_t i) {
        const std::string& key = entries[i]->first;
        const std::string& md5 = entries[i]->second;
        FileCheck& check = checks[i];
        std::string relative;
        if (!innerPathFromKey(key, &relative)) {
            check.result = FileCheck::Result::UnsafeKey;
            return false;
        }
        const std::string path = folder + platform::kPathSeparator + relative;
        // checkMD5ForFile, its log line left to the caller.
        if (md5.empty()) {
            check.result = FileCheck::Result::Failed;
        } else if (!isExemptFromDigestCheck(path)) {
            check = checkFileDigest(path, md5, nullptr);
        }
        return check.result == FileCheck::Result::Passed;
    };
    const size_t lanes = tovi::digestLevers().parallelFolderDigests ? 0 : 1;
    const size_t failed = tovi::WorkerSet::instance().run(entries.size(), checkEntry, lanes);
    if (failed == entries.size()) {
        return true;
    }
    if (checks[failed].result == FileCheck::Result::UnsafeKey) {
        TOVI_LOG(VELKLogLevel::Error, "ToviUtil::checkInnerMD5ForFolder", "Invalid inner file path: {}",
                 entries[failed]->first);
        return false;
    }
    return reportFileCheck(checks[failed], entries[failed]->second, "ToviUtil::checkMD5ForFile");
}

std::string ToviUtil::md5File(const std::string& path) {
    // Only regular files: opening a FIFO or a device could block or disturb it.
    if (!platform::isRegularFile(path)) {
        return "";
    }
    platform::FileHandle file = platform::openForReading(path, nullptr);
    if (file == platform::kInvalidFile) {
        return "";
    }
    const bool largeReads = tovi::digestLevers().largeReads;
    if (largeReads) {
        platform::adviseSequentialRead(file);
    }
    const size_t blockSize = largeReads ? kReadBlockSize : kSmallReadBlockSize;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[blockSize]);
    tovi::Md5Stream digest;
    bool ok = digest.ok();
    while (ok) {
        int64_t count = platform::readFile(file, buffer.get(), blockSize);
        if (count == 0) {
            break;
        }
        // A read error leaves the digest of a part of the file, which must not pass for the whole.
        ok = count > 0;
        if (ok) {
            digest.update(buffer.get(), static_cast<size_t>(count));
            ok = digest.ok();
        }
    }
    platform::closeFile(file, nullptr);
    return ok ? digest.finish() : "";
}

std::string ToviUtil::md5String(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        return "";
    }
    return tovi::Md5Stream::hex(digest, length);
}

bool ToviUtil::fileExistsAtPath(const std::string& path, bool* isDirectory) {
    platform::FileStatus status;
    if (platform::fileStatus(path, &status, nullptr) != platform::StatusResult::Ok) {
        return false;
    }
    if (isDirectory) {
        *isDirectory = status.type == platform::FileType::Directory;
    }
    return true;
}

int64_t ToviUtil::fileModifiyDateAtPath(const std::string& path) { return platform::modificationTime(path); }

bool ToviUtil::isDirectory(const std::string& path) { return platform::isDirectory(path); }

bool ToviUtil::isFileExist(const std::string& path) {
    // The type is checked before any open, so a FIFO or a device is never opened.
    return platform::isRegularFile(path) && platform::isReadableRegularFile(path);
}

bool ToviUtil::isPureNumWithString(const std::string& text) {
    for (char c : text) {
        if (!isAsciiDigit(c)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> ToviUtil::split(const std::string& text, char delimiter) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            if (start < text.size()) {
                parts.push_back(text.substr(start));
            }
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string ToviUtil::join(const std::vector<std::string>& parts, const std::string& separator) {
    const std::string cut = separator.substr(0, separator.find('\0'));
    std::string out;
    for (const std::string& part : parts) {
        out += part;
        out += cut;
    }
    return out;
}

std::string ToviUtil::pathExtension(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    return path.substr(dot + 1);
}

std::string ToviUtil::replacePartOfString(const std::string& text, const std::string& part,
                                          const std::string& replacement) {
    if (text.empty() || part.empty() || replacement.empty()) {
        return text;
    }
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find(part, pos)) != std::string::npos) {
        out.replace(pos, part.size(), replacement);
        pos += replacement.size();
    }
    return out;
}

bool ToviUtil::stringToBool(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\n\v\f\r");
    return start != std::string::npos && text.compare(start, 4, "true") == 0;
}

int32_t ToviUtil::stringToInt(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    return std::stoi(text);
}

std::string ToviUtil::toLowerCase(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

void ToviUtil::toviRunBlockOnMainThread(std::function<void()> block) {
    if (block) {
        block();
    }
}

bool tovi::checkKnownMD5ForFileStrict(const std::string& path, const std::string& md5, const std::string& fileMd5) {
    if (path.empty() || md5.empty()) {
        return false;
    }
    return reportFileCheck(checkFileDigest(path, md5, &fileMd5), md5, "ToviUtil::checkMD5ForFileStrict");
}
