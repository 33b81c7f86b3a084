#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tovi/ToviExport.h"
#include "tovi/ToviModel.h"
#include "tovi/ToviSubResModel.h"

// The configuration of one version of one resource: the model plus the remaining fields the
// remote configuration sends. Made from JSON text (the service's value or the stored value) or by
// copying; written back with toJsonString().
class TOVI_EXPORT ToviConfigItem : public ToviModel {
public:
    // Reads the JSON text; never throws. A malformed text or a type error of "innerMd5",
    // "sub_files" or "downloadOrder" is logged and ends the reading; keys of another type are
    // skipped silently.
    explicit ToviConfigItem(const std::string& json);
    ToviConfigItem(const ToviConfigItem& other);
    ToviConfigItem(ToviConfigItem&& other) noexcept;
    ToviConfigItem& operator=(const ToviConfigItem& other);
    ToviConfigItem& operator=(ToviConfigItem&& other) noexcept;

    std::string getLocalPath() const override;
    std::string getSourceLocalPath() const override;
    ~ToviConfigItem() override;

    // JSON text of every member the reader takes, except "isPresetResource"; never throws.
    std::string toJsonString() const;
    // "id=<id>_version=<version>_taskId=<task_id>"
    std::string description() const;
    // "<id>_<version>" when isVaild(), else "unknow_unknow"
    std::string identifier() const;
    // id, md5 and downloadUrl all set
    bool isVaild() const;
    // lists sub-files
    bool isBigRes() const;
    // Always false.
    bool isUnzippedBuiltInSource() const;
    // Always 0.
    int isPresetResource() const;
    // Store the full path with the first occurrence of rootDir removed (unchanged when absent).
    void setRelativeLocalPathWithFullPath(const std::string& fullPath);
    void setSourceRelativeLocalPathWithFullPath(const std::string& fullPath);

    std::string resType;
    std::string task_id;
    int res_ver = 0;
    std::string compOrigFileDownUrl;
    std::string compressSize;
    int autoDownload = 0;
    int close = 0;
    int forbidMobileNetAutoDownload = 0;
    std::string app_min_ver;
    std::string app_max_ver;
    int isEncrypted = 0;
    std::string secretKey;
    std::string secretMd5;
    std::vector<std::string> sub_files;
    int forceUpdate = 0;
    int downloadOrder = 0;
    std::string cdnId;
    std::string timestamp;
    std::string isUnzippedBuiltInSourceText;
    std::string isPresetResourceText;

private:
    friend class ToviConfigItemInspector;  // lets the unit tests reach the private helpers

    std::string fullPath(const std::string& relativePath) const;
    // For a listed sub-file: its path under getLocalPath(); else empty.
    std::shared_ptr<ToviSubResModel> subResModelWithName(const std::string& name) const;
};
