#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"

// The folders an extraction writes into, opened one segment at a time below the destination and
// never through a symbolic link, so that a link already inside the destination cannot lead an entry
// out of it. The open folders of the last entry are kept: archives list their entries folder by
// folder, so the next entry mostly reuses them.
//
// The tree remembers which folders below the destination it made and for which entry, so that an
// extraction that has gone ahead of its first failure can take back what came after it.
class ToviZipOutputTree {
public:
    explicit ToviZipOutputTree(std::string destination);
    ~ToviZipOutputTree();
    ToviZipOutputTree(const ToviZipOutputTree&) = delete;
    ToviZipOutputTree& operator=(const ToviZipOutputTree&) = delete;

    // The folder named by the first `depth` segments, created with every missing ancestor (the
    // destination included, links in the destination's own path followed). kInvalidFile with the
    // failure's text when a segment cannot be created or is not a real folder. The handle stays
    // owned by the tree and is valid until the next call. Folders made below the destination are
    // noted for the entry (its index in the archive).
    tovi::platform::FileHandle folder(const std::vector<std::string>& segments, size_t depth, uint64_t entry,
                                      std::string* errorText);

    // Removes the file named by the segments (a link in its place too), never through a link.
    void removeFile(const std::vector<std::string>& segments);

    // Removes the folders that were made for entries after `entry`, the deepest first, as far as
    // they are empty; the record of them goes.
    void removeFoldersMadeAfter(uint64_t entry);

    // Forgets the folders made so far: they stay, whatever fails later.
    void keepFoldersMade() { made_.clear(); }

private:
    void closeFrom(size_t depth);
    // The folder named by the first `depth` segments, opened afresh without creating anything.
    // The caller closes it (unless it is the destination's own handle); kInvalidFile when it is gone.
    tovi::platform::FileHandle openExisting(const std::vector<std::string>& segments, size_t depth);

    struct Made {
        uint64_t entry;
        std::vector<std::string> segments;  // the folder's own name last
    };

    std::string destination_;
    tovi::platform::FileHandle root_ = tovi::platform::kInvalidFile;
    // open_[i] is the folder named by the first i + 1 segments of the last request.
    std::vector<std::pair<std::string, tovi::platform::FileHandle>> open_;
    std::vector<Made> made_;  // in the order they were made
};
