/*
 * Walks output paths from one handle on the destination, opening each folder relative to its
 * parent's handle. The handles of the last requested path form a stack, so a new request closes
 * only what differs and opens the rest. Each folder created on the way is recorded with its entry
 * index, and undoing walks that record backwards. Removal opens its own path from the destination
 * instead of using the stack.
 */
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
                                               uint64_t entry, std::string* errorText) {
    // The destination is made only when the first entry needs it: an archive with nothing to
    // extract leaves no folder behind.
    if (root_ == platform::kInvalidFile) {
        // A failure here leaves root_ invalid, so the next request tries again. Folders made by
        // this step are not put in made_, so undoing never removes the destination itself.
        if (!platform::createDirectories(destination_, errorText)) return platform::kInvalidFile;
        root_ = platform::openDirectory(destination_, errorText);
        if (root_ == platform::kInvalidFile) return platform::kInvalidFile;
    }
    // After a/b/c, a request for a/b/d at depth 3 keeps 2 handles, closes c and opens d below b.
    size_t kept = 0;
    while (kept < open_.size() && kept < depth && open_[kept].first == segments[kept]) ++kept;
    closeFrom(kept);
    for (size_t i = kept; i < depth; ++i) {
        platform::FileHandle parent = i == 0 ? root_ : open_[i - 1].second;
        bool created = false;
        platform::FileHandle child = platform::openSubdirectory(parent, segments[i], true, errorText, &created);
        // Recorded before the handle is checked, so a folder that was created but could not be
        // opened can still be taken back.
        if (created) made_.push_back({entry, std::vector<std::string>(segments.begin(), segments.begin() + i + 1)});
        if (child == platform::kInvalidFile) return platform::kInvalidFile;
        open_.emplace_back(segments[i], child);
    }
    return depth == 0 ? root_ : open_[depth - 1].second;
}

platform::FileHandle ToviZipOutputTree::openExisting(const std::vector<std::string>& segments, size_t depth) {
    if (root_ == platform::kInvalidFile) return platform::kInvalidFile;
    platform::FileHandle at = root_;
    for (size_t i = 0; i < depth; ++i) {
        platform::FileHandle next = platform::openSubdirectory(at, segments[i], false, nullptr);
        // Intermediate handles are closed as the walk moves on, even when the next step failed;
        // root_ belongs to the tree and stays open.
        if (at != root_) platform::closeFile(at, nullptr);
        if (next == platform::kInvalidFile) return platform::kInvalidFile;
        at = next;
    }
    return at;
}

void ToviZipOutputTree::removeFile(const std::vector<std::string>& segments) {
    if (segments.empty()) return;
    platform::FileHandle parent = openExisting(segments, segments.size() - 1);
    if (parent == platform::kInvalidFile) return;
    platform::removeFileInDirectory(parent, segments.back(), nullptr);
    if (parent != root_) platform::closeFile(parent, nullptr);
}

void ToviZipOutputTree::removeFoldersMadeAfter(uint64_t entry) {
    // Handles of the last request may name folders about to go.
    closeFrom(0);
    // Stopping at the first older record relies on entries being requested in rising order. With
    // records for entries 2, 5 and 5, undoing after 2 pops both of 5, child before parent, so the
    // parent can be empty by its turn.
    while (!made_.empty() && made_.back().entry > entry) {
        const std::vector<std::string>& segments = made_.back().segments;
        platform::FileHandle parent = openExisting(segments, segments.size() - 1);
        if (parent != platform::kInvalidFile) {
            platform::removeEmptySubdirectory(parent, segments.back(), nullptr);
            if (parent != root_) platform::closeFile(parent, nullptr);
        }
        made_.pop_back();
    }
}
