#include "defaults/file/ToviZipOutputTree.h"

namespace platform = tovi::platform;

ToviZipOutputTree::ToviZipOutputTree(std::string destination) : destination_(std::move(destination)) {}

ToviZipOutputTree::~ToviZipOutputTree() {
    closeFrom(0);
    if (root_ != platform::kInvalidFile) platform::closeFile(root_, nullptr);
}

void ToviZipOutputTree::closeFrom(size_t depth) {
    while (open_.size() > depth) {
        platform::closeFile(open_.back().second, nullptr);
        open_.pop_back();
    }
}

platform::FileHandle ToviZipOutputTree::folder(const std::vector<std::string>& segments, size_t depth,
                                               std::string* errorText) {
    // The destination is made only when the first entry needs it: an archive with nothing to
    // extract leaves no folder behind.
    if (root_ == platform::kInvalidFile) {
        if (!platform::createDirectories(destination_, errorText)) return platform::kInvalidFile;
        root_ = platform::openDirectory(destination_, errorText);
        if (root_ == platform::kInvalidFile) return platform::kInvalidFile;
    }
    size_t kept = 0;
    while (kept < open_.size() && kept < depth && open_[kept].first == segments[kept]) ++kept;
    closeFrom(kept);
    for (size_t i = kept; i < depth; ++i) {
        platform::FileHandle parent = i == 0 ? root_ : open_[i - 1].second;
        platform::FileHandle child = platform::openSubdirectory(parent, segments[i], true, errorText);
        if (child == platform::kInvalidFile) return platform::kInvalidFile;
        open_.emplace_back(segments[i], child);
    }
    return depth == 0 ? root_ : open_[depth - 1].second;
}
