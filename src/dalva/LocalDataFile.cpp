/*
 * Keeps one identity's key-value entries in a JSON file. The constructor derives the path once
 * from root and config, and load and save then work from those fixed members, so neither changes
 * the object. load hands over entries only after the whole file has passed its checks; save builds
 * the whole document in memory before it touches the disk. The class takes no lock of its own.
 */
#include "dalva/LocalDataFile.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "dalva/RemotePaths.h"
#include "platform/Platform.h"

namespace dalva {

namespace {

using nlohmann::json;
namespace platform = tovi::platform;

// Written by save and demanded by load: with a new number, files already on disk load as
// kLoadCorrupt.
constexpr int kFormat = 1;
constexpr const char* kFolderName = "dalva";

// For example "my_app" becomes "my%5Fapp", so its underscore cannot be taken for the one before
// the target.
std::string encodeNamePart(const std::string& text) {
    // Encoded as a URL segment is, except that '_' separates the parts of the name and so is encoded too.
    std::string out;
    for (char c : RemotePaths::percentEncode(text)) {
        if (c == '_') {
            out += "%5F";
        } else {
            out += c;
        }
    }
    return out;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) length = 0;
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// A name no other writer picks at the same time.
std::string temporaryName(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    uint64_t value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The counter makes two calls within the same clock tick differ.
    value ^= ++counter * 0x9E3779B97F4A7C15ull;
    try {
        std::random_device device;
        value ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // The clock and the counter are enough within one process.
    }
    // Sixteen hex digits and the terminator need 17 bytes.
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(value));
    return name + "." + suffix + ".tmp";
}

// Closes a handle at the end of its scope.
class ScopedHandle {
public:
    explicit ScopedHandle(platform::FileHandle handle = platform::kInvalidFile) : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    platform::FileHandle get() const { return handle_; }
    bool valid() const { return handle_ != platform::kInvalidFile; }
    // Closes now; false when the close failed (a write may have been lost).
    bool reset(int* errorCode = nullptr) {
        if (handle_ == platform::kInvalidFile) return true;
        const bool ok = platform::closeFile(handle_, errorCode);
        // Cleared even when the close failed, so the destructor does not close the same handle
        // twice.
        handle_ = platform::kInvalidFile;
        return ok;
    }
    // For a call that fills in a handle. Use it only while empty: a handle already held would be
    // overwritten without being closed.
    platform::FileHandle* receive() { return &handle_; }

private:
    platform::FileHandle handle_;
};

}  // namespace

LocalDataFile::LocalDataFile(const std::string& root, const DalvaConfig& config)
    : root_(root),
      appId_(config.appId),
      target_(RemotePaths::targetName(config.targetFlag)),
      environment_(RemotePaths::environmentName(config.environment)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // With an empty root the folder, name and path stay empty too, and load and save return
    // success without touching the disk.
    if (root_.empty()) return;
    // Trailing slashes are gone by now except in a root of "/" itself, which is dropped here to
    // give "/dalva" and not "//dalva".
    folder_ = (root_ == "/" ? "" : root_) + "/" + kFolderName;
    name_ = fileNameFor(config);
    path_ = folder_ + "/" + name_;
}

std::string LocalDataFile::fileNameFor(const DalvaConfig& config) {
    const std::string target = RemotePaths::targetName(config.targetFlag);
    const std::string environment = RemotePaths::environmentName(config.environment);
    std::string name = encodeNamePart(config.appId) + "_" + target + "_" + encodeNamePart(environment) + ".json";
    if (name.size() <= kMaxNameLength) return name;
    // The zero bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would hash
    // alike. The name is then 2 + 64 + 5 = 71 characters however long the id is.
    return "h_" + sha256Hex(config.appId + std::string(1, '\0') + target + std::string(1, '\0') + environment) +
           ".json";
}

int32_t LocalDataFile::load(Entries* entries, std::string* reason) const {
    // Cleared first, so every failure below leaves the caller with no entries rather than old
    // ones.
    entries->clear();
    if (!persistent()) return kLoadOk;
    std::string errorText;
    if (platform::fileStatus(path_, nullptr, &errorText) == platform::StatusResult::NotFound) return kLoadOk;
    ScopedHandle file(platform::openForReading(path_, &errorText));
    if (!file.valid()) {
        *reason = errorText;
        return kLoadUnreadable;
    }
    std::string text;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const int64_t n = platform::readFile(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            *reason = "read failed";
            return kLoadUnreadable;
        }
        if (n == 0) break;
        // Counted while reading, so the limit holds whatever size the file has or grows to.
        if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
            *reason = "too large";
            return kLoadCorrupt;
        }
        text.append(buffer.data(), static_cast<size_t>(n));
    }
    // With exceptions off, bad JSON gives a discarded value, which the next check turns into a
    // load code.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        *reason = "not JSON";
        return kLoadCorrupt;
    }
    auto textOf = [&root](const char* name, std::string* out) {
        auto it = root.find(name);
        if (it == root.end() || !it->is_string()) return false;
        *out = it->get<std::string>();
        return true;
    };
    auto format = root.find("format");
    std::string appId, target, environment;
    if (format == root.end() || !format->is_number_integer() || format->get<int64_t>() != kFormat ||
        !textOf("appId", &appId) || !textOf("target", &target) || !textOf("environment", &environment)) {
        *reason = "unknown format";
        return kLoadCorrupt;
    }
    // The file states its identity in full, so one copied or renamed from another app, target or
    // environment is refused even though its name fits.
    if (appId != appId_ || target != target_ || environment != environment_) {
        *reason = "another identity";
        return kLoadCorrupt;
    }
    auto list = root.find("entries");
    if (list == root.end() || !list->is_array()) {
        *reason = "no entries";
        return kLoadCorrupt;
    }
    // Filled apart from the caller's map: one malformed entry rejects the whole file, and nothing
    // half-read gets out.
    Entries read;
    for (const json& entry : *list) {
        auto key = entry.is_object() ? entry.find("key") : entry.end();
        auto value = entry.is_object() ? entry.find("value") : entry.end();
        // The object test comes first, so the iterators are looked at only when they came from
        // find on an object.
        if (!entry.is_object() || key == entry.end() || !key->is_string() || value == entry.end() ||
            !value->is_string() || key->get_ref<const std::string&>().empty()) {
            *reason = "malformed entry";
            return kLoadCorrupt;
        }
        auto data = std::make_shared<DalvaData>();
        data->key = key->get<std::string>();
        data->value = value->get<std::string>();
        // If a key occurs twice, the later entry wins.
        read[data->key] = std::move(data);
    }
    *entries = std::move(read);
    return kLoadOk;
}

bool LocalDataFile::save(const Entries& entries, std::string* errorText) const {
    if (!persistent()) return true;
    json list = json::array();
    for (const auto& [key, data] : entries) {
        // Null entries are left out of the file, so they are gone after the next load.
        if (!data) continue;
        list.push_back({{"key", key}, {"value", data->value}});
    }
    const json document = {{"format", kFormat},
                           {"appId", appId_},
                           {"target", target_},
                           {"environment", environment_},
                           {"entries", std::move(list)}};
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // and the save would be lost.
    const std::string text = document.dump(-1, ' ', false, json::error_handler_t::replace);

    if (!platform::createDirectories(root_, errorText)) return false;
    ScopedHandle rootDir(platform::openDirectory(root_, errorText));
    if (!rootDir.valid()) return false;
    // The temporary file, the rename and the removal all go through this one folder handle, so
    // they act in the same directory.
    ScopedHandle folder(platform::openOwnerOnlySubdirectory(rootDir.get(), kFolderName, errorText));
    if (!folder.valid()) return false;

    const std::string temporary = temporaryName(name_);
    ScopedHandle file;
    if (platform::createOwnerOnlyFileInDirectory(folder.get(), temporary, file.receive(), errorText) !=
        platform::CreateFileResult::Created) {
        return false;
    }
    int error = 0;
    // The order matters: data is written, flushed and closed before the rename makes it visible
    // under the real name. The chain stops at the first failure, so error belongs to the step that
    // failed.
    const bool written = platform::writeAll(file.get(), text.data(), text.size(), &error) &&
                         platform::flushFileData(file.get(), &error) && file.reset(&error);
    if (!written || !platform::renameInDirectory(folder.get(), temporary, name_, &error)) {
        // Does nothing if the chain already closed the file; after a failed write or flush it
        // closes it before the removal. The old data file has not been touched.
        file.reset();
        platform::removeFileInDirectory(folder.get(), temporary, nullptr);
        *errorText = platform::errorText(error);
        return false;
    }
    // The rename itself reaches the device with the folder's own flush; without it the old file
    // may come back after a power loss, which is still a whole file.
    platform::flushFileData(folder.get(), nullptr);
    return true;
}

}  // namespace dalva
