#include "tovi/ToviModel.h"

#include "tovi/IToviModel.h"

IToviModel::~IToviModel() = default;

ToviModel::ToviModel() = default;
ToviModel::ToviModel(const ToviModel& other) = default;
ToviModel::ToviModel(ToviModel&& other) noexcept = default;
ToviModel& ToviModel::operator=(const ToviModel& other) = default;
ToviModel& ToviModel::operator=(ToviModel&& other) noexcept = default;
ToviModel::~ToviModel() = default;

std::string ToviModel::getLocalPath() const { return fullPath(relativeLocalPath); }

std::string ToviModel::getSourceLocalPath() const { return fullPath(sourceRelativeLocalPath); }

std::string ToviModel::fullPath(const std::string& relativePath) const {
    if (relativePath.empty()) {
        return "";
    }
    return rootDir + relativePath;
}

std::string ToviModel::description() const {
    // getLocalPath is virtual, so an item reports its own local path here.
    return "id=" + id + ", version=" + std::to_string(version) + ", path=" + getLocalPath();
}

std::shared_ptr<ToviSubResModel> ToviModel::subResModelWithName(const std::string& /*name*/) const {
    return nullptr;
}

uint64_t ToviModel::diffSizeForResVersion(int /*version*/) const { return 0; }
