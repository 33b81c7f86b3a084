#include "tovi/ToviUtil.h"

#include <openssl/evp.h>

#include <filesystem>
#include <limits>
#include <memory>

#include "core/mediator/ToviLog.h"
#include "platform/Platform.h"

namespace platform = tovi::platform;

namespace {

constexpr size_t kReadBlockSize = 4096;

std::string hexDigest(const unsigned char* digest, unsigned int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0F]);
    }
    return out;
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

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

bool compareFileDigest(const std::string& path, const std::string& md5, const char* function) {
    if (!ToviUtil::isFileExist(path) || ToviUtil::isDirectory(path)) {
        return false;
    }
    const std::string fileMd5 = ToviUtil::md5File(path);
    if (fileMd5 == md5) {
        return true;
    }
    TOVI_LOG(VELKLogLevel::Error, function, "File md5 verification failed: {}, expected md5: {}, file md5: {}", path, md5,
             fileMd5);
    return false;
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
    for (const auto& [key, md5] : md5s) {
        std::string relative;
        if (!innerPathFromKey(key, &relative)) {
            TOVI_LOG(VELKLogLevel::Error, "ToviUtil::checkInnerMD5ForFolder", "Invalid inner file path: {}", key);
            return false;
        }
        if (!checkMD5ForFile(folder + platform::kPathSeparator + relative, md5)) {
            return false;
        }
    }
    return true;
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
    DigestContext context(EVP_MD_CTX_new());
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
    unsigned char buffer[kReadBlockSize];
    while (ok) {
        int64_t count = platform::readFile(file, buffer, sizeof(buffer));
        if (count == 0) {
            break;
        }
        // A read error leaves the digest of a part of the file, which must not pass for the whole.
        ok = count > 0 && EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(count)) == 1;
    }
    platform::closeFile(file, nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return "";
    }
    return hexDigest(digest, length);
}

std::string ToviUtil::md5String(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        return "";
    }
    return hexDigest(digest, length);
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
