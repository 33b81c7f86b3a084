#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"

// The folders an extraction writes into, opened one segment at a time below the destination and
// never through a symbolic link, so that a link already inside the destination cannot lead an entry
// out of it. The open folders of the last entry are kept: archives list their entries folder by
// folder, so the next entry mostly reuses them.
class ToviZipOutputTree {
public:
    explicit ToviZipOutputTree(std::string destination);
    ~ToviZipOutputTree();
    ToviZipOutputTree(const ToviZipOutputTree&) = delete;
    ToviZipOutputTree& operator=(const ToviZipOutputTree&) = delete;

    // The folder named by the first `depth` segments, created with every missing ancestor (the
    // destination included, links in the destination's own path followed). kInvalidFile with the
    // failure's text when a segment cannot be created or is not a real folder. The handle stays
    // owned by the tree and is valid until the next call.
    tovi::platform::FileHandle folder(const std::vector<std::string>& segments, size_t depth, std::string* errorText);

private:
    void closeFrom(size_t depth);

    std::string destination_;
    tovi::platform::FileHandle root_ = tovi::platform::kInvalidFile;
    // open_[i] is the folder named by the first i + 1 segments of the last request.
    std::vector<std::pair<std::string, tovi::platform::FileHandle>> open_;
};
