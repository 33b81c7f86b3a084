#include "tovi/ToviConfigItem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/mediator/ToviLog.h"
#include "platform/Platform.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kReaderFunction = "ToviConfigItem::ToviConfigItem";
constexpr const char* kWriterFunction = "ToviConfigItem::toJsonString";
constexpr const char* kErrorFormat = "Error serializing JSON object: {}";

// The low 32 bits of a two's-complement value, read as a signed 32-bit integer.
int lowBits32(uint64_t value) {
    const uint32_t low = static_cast<uint32_t>(value);
    if (low <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        return static_cast<int>(low);
    }
    return static_cast<int>(static_cast<int64_t>(low) - (int64_t{1} << 32));
}

// Truncated toward zero; values beyond the 32-bit range saturate instead of being undefined.
int truncateToInt32(double value) {
    if (std::isnan(value)) {
        return 0;  // JSON text cannot carry NaN; this only keeps the cast below defined
    }
    if (value >= 2147483648.0) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= -2147483649.0) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int>(value);
}

// The JSON library's own type error, so the logged text reads like one it raised itself.
[[noreturn]] void throwTypeError(const char* expected, const Json& found) {
    throw Json::type_error::create(302, std::string("type must be ") + expected + ", but is " + found.type_name(),
                                   &found);
}

// The parser takes a NUL byte for the end of the input, so "{}\0junk" would pass as one value.
// Only a NUL after a complete value gets this far (anywhere else the parser itself fails), and a NUL
// is never white space: the text has more than white space after its value.
void rejectTrailingNul(const std::string& text) {
    const std::string::size_type at = text.find('\0');
    if (at != std::string::npos) {
        throw Json::parse_error::create(
            101, at + 1, "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input",
            nullptr);
    }
}

// A parse error quotes the last token it read, which may be a piece of a stored secret key: the
// quote is cut from the text that goes to the log, the position and the expectation stay.
std::string withoutLastRead(const std::string& what) {
    const std::string marker = "; last read: '";
    const std::string::size_type at = what.find(marker);
    if (at == std::string::npos) {
        return what;
    }
    std::string text = what.substr(0, at);
    const std::string::size_type expected = what.rfind("; expected ");
    if (expected != std::string::npos && expected > at) {
        text += what.substr(expected);
    }
    return text;
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only a JSON string is taken; any other type leaves the member alone.
void readString(const Json& object, const char* key, std::string& out) {
    const Json* value = member(object, key);
    if (value && value->is_string()) {
        out = value->get_ref<const std::string&>();
    }
}

// Stores an integer value (signed or unsigned 64-bit) as its low 32 bits; false for any other type.
bool takeInteger(const Json& value, int& out) {
    if (value.is_number_unsigned()) {
        out = lowBits32(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        out = lowBits32(static_cast<uint64_t>(value.get<int64_t>()));
    } else {
        return false;
    }
    return true;
}

// Only an integer is taken. The library's own conversion would also accept booleans and floats, so
// the type is checked here first.
void readInteger(const Json& object, const char* key, int& out) {
    if (const Json* value = member(object, key)) {
        takeInteger(*value, out);
    }
}

// Any number; everything else (booleans included) is a type error.
void readNumber(const Json& object, const char* key, int& out) {
    const Json* value = member(object, key);
    if (!value || takeInteger(*value, out)) {
        return;
    }
    if (value->is_number_float()) {
        out = truncateToInt32(value->get<double>());
    } else {
        throwTypeError("number", *value);
    }
}

// An object of strings, replacing the member as a whole; anything else is a type error.
void readStringMap(const Json& object, const char* key, std::map<std::string, std::string>& out) {
    const Json* value = member(object, key);
    if (!value) {
        return;
    }
    if (!value->is_object()) {
        throwTypeError("object", *value);
    }
    std::map<std::string, std::string> read;
    for (auto it = value->begin(); it != value->end(); ++it) {
        if (!it.value().is_string()) {
            throwTypeError("string", it.value());
        }
        read.emplace(it.key(), it.value().get_ref<const std::string&>());
    }
    out = std::move(read);
}

// An array of strings, replacing the member as a whole; anything else is a type error.
void readStringArray(const Json& object, const char* key, std::vector<std::string>& out) {
    const Json* value = member(object, key);
    if (!value) {
        return;
    }
    if (!value->is_array()) {
        throwTypeError("array", *value);
    }
    std::vector<std::string> read;
    read.reserve(value->size());
    for (const Json& element : *value) {
        if (!element.is_string()) {
            throwTypeError("string", element);
        }
        read.push_back(element.get_ref<const std::string&>());
    }
    out = std::move(read);
}

}  // namespace

ToviConfigItem::ToviConfigItem(const std::string& json) : ToviModel() {
    try {
        // Strict: the whole text is one value, no comments.
        const Json document = Json::parse(json, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
        rejectTrailingNul(json);
        if (!document.is_object()) {
            return;
        }
        // Keys are read in this order; a type error stops the reading, so the order is observable.
        readString(document, "id", id);
        readString(document, "task_id", task_id);
        readInteger(document, "version", version);
        readInteger(document, "res_ver", res_ver);
        readInteger(document, "size", size);
        readString(document, "md5", md5);
        readString(document, "downloadUrl", downloadUrl);
        readString(document, "compOrigFileDownUrl", compOrigFileDownUrl);
        readString(document, "compressSize", compressSize);
        readInteger(document, "autoDownload", autoDownload);
        readInteger(document, "close", close);
        readInteger(document, "forbidMobileNetAutoDownload", forbidMobileNetAutoDownload);
        readString(document, "app_min_ver", app_min_ver);
        readString(document, "app_max_ver", app_max_ver);
        readString(document, "relativeLocalPath", relativeLocalPath);
        readString(document, "sourceRelativeLocalPath", sourceRelativeLocalPath);
        readStringMap(document, "innerMd5", innerMd5);
        readString(document, "fileExtra", fileExtra);
        readInteger(document, "isEncrypted", isEncrypted);
        readString(document, "secretKey", secretKey);
        readString(document, "secretMd5", secretMd5);
        readStringArray(document, "sub_files", sub_files);
        readInteger(document, "forceUpdate", forceUpdate);
        readInteger(document, "noNeedUnZip", noNeedUnZip);
        readNumber(document, "downloadOrder", downloadOrder);
        readString(document, "timestamp", timestamp);
        readString(document, "cdnId", cdnId);
        readString(document, "isUnzippedBuiltInSource", isUnzippedBuiltInSourceText);
        readString(document, "isPresetResource", isPresetResourceText);
    } catch (const std::exception& e) {
        TOVI_LOG(VELKLogLevel::Error, kReaderFunction, kErrorFormat, withoutLastRead(e.what()));
    }
}

ToviConfigItem::ToviConfigItem(const ToviConfigItem& other) = default;
ToviConfigItem::ToviConfigItem(ToviConfigItem&& other) noexcept = default;
ToviConfigItem& ToviConfigItem::operator=(const ToviConfigItem& other) = default;
ToviConfigItem& ToviConfigItem::operator=(ToviConfigItem&& other) noexcept = default;
ToviConfigItem::~ToviConfigItem() = default;

std::string ToviConfigItem::getLocalPath() const { return fullPath(relativeLocalPath); }

std::string ToviConfigItem::getSourceLocalPath() const { return fullPath(sourceRelativeLocalPath); }

std::string ToviConfigItem::toJsonString() const {
    try {
        Json object = Json::object();
        object["id"] = id;
        object["task_id"] = task_id;
        object["version"] = version;
        object["res_ver"] = res_ver;
        object["size"] = size;
        object["md5"] = md5;
        object["downloadUrl"] = downloadUrl;
        object["compOrigFileDownUrl"] = compOrigFileDownUrl;
        object["compressSize"] = compressSize;
        object["autoDownload"] = autoDownload;
        object["close"] = close;
        object["forbidMobileNetAutoDownload"] = forbidMobileNetAutoDownload;
        object["app_min_ver"] = app_min_ver;
        object["app_max_ver"] = app_max_ver;
        object["relativeLocalPath"] = relativeLocalPath;
        object["sourceRelativeLocalPath"] = sourceRelativeLocalPath;
        Json inner = Json::object();
        for (const auto& [path, digest] : innerMd5) {
            inner.emplace(path, digest);
        }
        object["innerMd5"] = std::move(inner);
        object["fileExtra"] = fileExtra;
        object["isEncrypted"] = isEncrypted;
        object["secretKey"] = secretKey;
        object["secretMd5"] = secretMd5;
        Json files = Json::array();
        for (const std::string& file : sub_files) {
            files.push_back(file);
        }
        object["sub_files"] = std::move(files);
        object["forceUpdate"] = forceUpdate;
        object["noNeedUnZip"] = noNeedUnZip;
        object["downloadOrder"] = downloadOrder;
        object["timestamp"] = timestamp;
        object["cdnId"] = cdnId;
        object["isUnzippedBuiltInSource"] = isUnzippedBuiltInSourceText;
        // Text that is not valid UTF-8 is written with U+FFFD in its place rather than losing the item.
        return object.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        TOVI_LOG(VELKLogLevel::Error, kWriterFunction, kErrorFormat, e.what());
        return "{}";
    }
}

std::string ToviConfigItem::description() const {
    return "id=" + id + "_version=" + std::to_string(version) + "_taskId=" + task_id;
}

std::string ToviConfigItem::identifier() const {
    if (!isVaild()) {
        return "unknow_unknow";
    }
    return id + "_" + std::to_string(version);
}

bool ToviConfigItem::isVaild() const { return !id.empty() && !md5.empty() && !downloadUrl.empty(); }

bool ToviConfigItem::isBigRes() const { return !sub_files.empty(); }

bool ToviConfigItem::isUnzippedBuiltInSource() const { return false; }

int ToviConfigItem::isPresetResource() const { return 0; }

namespace {

// The full path with the first occurrence of the root removed; kept whole when the root is absent.
std::string withoutRoot(const std::string& fullPath, const std::string& root) {
    const std::string::size_type at = fullPath.find(root);
    if (at == std::string::npos) {
        return fullPath;
    }
    std::string relative = fullPath;
    relative.erase(at, root.size());
    return relative;
}

}  // namespace

void ToviConfigItem::setRelativeLocalPathWithFullPath(const std::string& fullPath) {
    relativeLocalPath = withoutRoot(fullPath, rootDir);
}

void ToviConfigItem::setSourceRelativeLocalPathWithFullPath(const std::string& fullPath) {
    sourceRelativeLocalPath = withoutRoot(fullPath, rootDir);
}

std::string ToviConfigItem::fullPath(const std::string& relativePath) const {
    return ToviModel::fullPath(relativePath);
}

std::shared_ptr<ToviSubResModel> ToviConfigItem::subResModelWithName(const std::string& name) const {
    if (std::find(sub_files.begin(), sub_files.end(), name) == sub_files.end()) {
        return nullptr;
    }
    auto model = std::make_shared<ToviSubResModel>();
    model->localPath = getLocalPath() + tovi::platform::kPathSeparator + name;
    return model;
}
