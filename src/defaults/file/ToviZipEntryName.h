#pragma once

#include <string>
#include <vector>

// An archive entry's name read as a relative path below the destination. Both "/" and "\" separate
// segments; empty and "." segments name nothing, so an absolute name lands inside the destination.
struct ToviZipEntryName {
    // Not to be extracted: archive clutter under "__MACOSX/" or a segment that is exactly "..".
    bool skipped = false;
    // A trailing separator (or no segment at all: the destination itself) makes a directory entry.
    bool isDirectory = false;
    // The remaining segments; never empty for a file entry.
    std::vector<std::string> segments;

    static ToviZipEntryName parse(const std::string& name);
};
