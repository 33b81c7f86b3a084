#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tovi/IToviModel.h"
#include "tovi/ToviExport.h"
#include "tovi/ToviSubResModel.h"

// A resource as the library hands it to the host: what it is and where its files lie on disk.
// Every model the library creates is in fact a ToviConfigItem.
class TOVI_EXPORT ToviModel : private IToviModel {
public:
    ToviModel();
    ToviModel(const ToviModel& other);
    ToviModel(ToviModel&& other) noexcept;
    ToviModel& operator=(const ToviModel& other);
    ToviModel& operator=(ToviModel&& other) noexcept;

    // fullPath(relativeLocalPath)
    std::string getLocalPath() const override;
    // fullPath(sourceRelativeLocalPath)
    std::string getSourceLocalPath() const override;
    ~ToviModel() override;

    // "" for an empty relative path, else rootDir followed directly (no separator) by it.
    std::string fullPath(const std::string& relativePath) const;
    // "id=<id>, version=<version>, path=<getLocalPath()>"
    std::string description() const;
    // A plain model has no sub-files: always empty.
    std::shared_ptr<ToviSubResModel> subResModelWithName(const std::string& name) const;
    // Always 0.
    uint64_t diffSizeForResVersion(int version) const;

    std::string id;
    int version = 0;
    int size = 0;
    std::string md5;
    // path relative to the unzip folder -> MD5 digest text
    std::map<std::string, std::string> innerMd5;
    std::string downloadUrl;
    std::string fileExtra;
    int noNeedUnZip = 0;
    // Never set by the library, so the two relative paths below hold full paths.
    std::string rootDir;
    std::string sourceRelativeLocalPath;
    std::string relativeLocalPath;
    // Modification time of the local path in seconds since 1970 (UTC); 0 means none.
    int fileModifyDate = 0;
};
