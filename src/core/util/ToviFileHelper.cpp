#include "core/util/ToviFileHelper.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/mediator/ToviLog.h"
#include "platform/Platform.h"

namespace platform = tovi::platform;

namespace {

// The folder a file would live in: the path without its last component and the separators in front
// of it, the root kept ("" for a bare name).
std::string parentFolder(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

std::string ToviFileHelper::joinPath(const std::string& folder, const std::string& name) {
    return folder + tovi::platform::kPathSeparator + name;
}

bool ToviFileHelper::ensureDirectoryExist(const std::string& path, bool isDirectory) {
    const std::string target = isDirectory ? path : parentFolder(path);
    std::string errorText;
    if (platform::createDirectories(target, &errorText)) {
        return true;
    }
    TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::ensureDirectoryExist", "Error : count not create directory: {}, {}",
             path, errorText);
    return false;
}

bool ToviFileHelper::ensureFolderExist(const std::string& path) { return ensureDirectoryExist(path, true); }

std::vector<std::string> ToviFileHelper::contentsOfDirectoryAtPath(const std::string& path) {
    std::vector<std::string> names;
    std::string errorText;
    switch (platform::listDirectory(path, &names, &errorText)) {
        case platform::ListResult::Ok:
            return names;
        case platform::ListResult::OpenFailed:
            return {};
        case platform::ListResult::ReadFailed:
            break;
    }
    throw std::filesystem::filesystem_error("directory_iterator::operator++", std::filesystem::path(path),
                                            std::make_error_code(std::errc::io_error));
}

int64_t ToviFileHelper::fileModifyTime(const std::string& path) { return platform::modificationTime(path); }

std::string ToviFileHelper::homeDirectory() {
    // Computed once; later changes of the environment are not seen. Never destroyed: the library's
    // threads may still ask while the process exits.
    static const std::string& home = *new std::string([] {
        bool isSet = false;
        std::string value = platform::environmentVariable("HOME", &isSet);
        if (!value.empty()) {
            return value;
        }
        // Without HOME the storage root would be the file-system root; ask the account database.
        return platform::accountHomeDirectory();
    }());
    return home;
}

bool ToviFileHelper::removeFileAtPath(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    platform::FileStatus status;
    std::string errorText;
    switch (platform::fileStatus(path, &status, &errorText)) {
        case platform::StatusResult::Ok:
            break;
        case platform::StatusResult::NotFound:
            TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::removeFileAtPath", "File or directory does not exist: {}", path);
            return false;
        case platform::StatusResult::Failed:
            TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::removeFileAtPath",
                     "Error checking file or directory existence: {}", errorText);
            return false;
    }
    if (status.type == platform::FileType::Directory) {
        return removeFolder(path);
    }
    TOVI_LOG(VELKLogLevel::Info, "ToviFileHelper::removeFileAtPath", "delete file: {}", path);
    int errorCode = 0;
    if (platform::removeFile(path, &errorCode, &errorText)) {
        return true;
    }
    TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::removeFileAtPath", "delete file fail: {}, error code: {}, error msg: {}",
             path, errorCode, errorText);
    return false;
}

bool ToviFileHelper::removeFolder(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::string errorText;
    switch (platform::fileStatus(path, nullptr, &errorText)) {
        case platform::StatusResult::Ok:
            break;
        case platform::StatusResult::NotFound:
            TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::removeFolder", "Error: Folder does not exist: {}", path);
            return false;
        case platform::StatusResult::Failed:
            TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::removeFolder", "Error checking file or directory existence: {}",
                     errorText);
            return false;
    }
    try {
        if (platform::removeTree(path, &errorText)) {
            return true;
        }
        TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::removeFolder", "Filesystem error: {}", errorText);
    } catch (const std::exception& e) {
        TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::removeFolder", "General error: {}", e.what());
    }
    return false;
}
