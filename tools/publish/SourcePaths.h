#pragma once

// Where a manifest's resources come from: paths relative to the manifest's folder, which nothing may
// leave. Every check is made on the paths as the file system resolves them, links included, so a
// link inside the folder that points outside it is refused like a "../" path.

#include <string>
#include <vector>

namespace tovi::publish {

// One file of a folder resource: its path below that folder ("/"-separated, as it goes into the
// zip and the item's digests) and the canonical path its bytes are read from.
struct SourceFile {
    std::string relative;
    std::string path;
};

class SourcePaths {
public:
    // folder: the manifest's folder, made canonical here; throws PublishError when it does not exist.
    explicit SourcePaths(const std::string& folder);

    const std::string& folder() const { return folder_; }

    // The canonical path of a path given in the manifest. Throws PublishError, the message starting
    // with label, when the path is empty, absolute, has a ".." segment, does not exist, or resolves
    // (through any link) outside the manifest's folder.
    std::string resolve(const std::string& given, const std::string& label) const;

    // Every file below the canonical folder, sorted by relative path (byte order), so a package of
    // the same files is the same package. Throws PublishError (message starting with label) for a
    // folder without files and for entries that cannot be packaged as the client would unpack them:
    // anything but regular files and folders (a FIFO, a socket, a device), links that resolve outside
    // the manifest's folder or to a folder, names with '\' or that are not UTF-8, and paths the
    // client's extractor skips ("__MACOSX").
    std::vector<SourceFile> listFolder(const std::string& canonicalFolder, const std::string& label) const;

    // Whether path is base itself or lies below it; both canonical (or both made the same way).
    static bool isWithin(const std::string& base, const std::string& path);

private:
    void collect(const std::string& folder, const std::string& relative, const std::string& label,
                 std::vector<SourceFile>* files) const;

    std::string folder_;
};

}  // namespace tovi::publish
