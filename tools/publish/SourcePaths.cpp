/*
 * Resolves manifest paths to canonical ones and lists the files of folder resources, refusing what
 * lies outside the manifest's folder. The constructor fixes that folder in canonical form, and
 * resolve() and collect() compare canonical paths with it through isWithin(). listFolder() takes a
 * folder that is already canonical, lets collect() walk it recursively and sorts the result. The
 * label passed along only serves to name the resource in error messages.
 */
#include "publish/SourcePaths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "defaults/file/ToviZipEntryName.h"
#include "publish/Names.h"
#include "publish/PublishError.h"
#include "publish/PublishTexts.h"

namespace fs = std::filesystem;

namespace tovi::publish {

SourcePaths::SourcePaths(const std::string& folder) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::absolute(fs::path(folder), ec), ec);
    if (ec || !fs::is_directory(canonical, ec)) {
        throw PublishError("the manifest's folder " + inQuotes(folder) + " cannot be read");
    }
    // Links must be resolved here, as isWithin() compares text: a folder reached through a link
    // would not be a prefix of its own files' canonical paths.
    folder_ = canonical.string();
}

bool SourcePaths::isWithin(const std::string& base, const std::string& path) {
    if (path == base) return true;
    // The closing slash keeps siblings apart: with base /m/a, the path /m/ab does not start with
    // /m/a/. The root folder already ends in a slash and gets no second one.
    const std::string prefix = base.size() > 0 && base.back() == '/' ? base : base + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

std::string SourcePaths::resolve(const std::string& given, const std::string& label) const {
    if (given.empty()) throw PublishError(label + " is empty");
    const fs::path path(given);
    if (path.has_root_path()) {
        throw PublishError(label + " " + inQuotes(given) + " is absolute; paths are relative to the manifest's folder");
    }
    for (const fs::path& part : path) {
        // Tested on the path as written, so a/../b is refused although it stays inside. A whole
        // segment must match: a name such as "..data" is allowed.
        if (part == "..") throw PublishError(label + " " + inQuotes(given) + " " + kLeavesFolder);
    }
    std::error_code ec;
    // canonical() needs an existing path and follows every link, so the test below sees the place
    // the bytes come from.
    const fs::path canonical = fs::canonical(fs::path(folder_) / path, ec);
    if (ec) throw PublishError(label + " " + inQuotes(given) + " cannot be found: " + ec.message());
    if (!isWithin(folder_, canonical.string())) {
        throw PublishError(label + " " + inQuotes(given) + " " + kResolvesOutside);
    }
    return canonical.string();
}

std::vector<SourceFile> SourcePaths::listFolder(const std::string& canonicalFolder, const std::string& label) const {
    std::vector<SourceFile> files;
    collect(canonicalFolder, "", label, &files);
    if (files.empty()) throw PublishError(label + " holds no files; the client would get an empty package");
    // The order of directory_iterator is unspecified. Whole relative paths are compared, so "a-b"
    // comes before "a/b", as '-' is the lower byte.
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.relative < b.relative; });
    return files;
}

void SourcePaths::collect(const std::string& folder, const std::string& relative, const std::string& label,
                          std::vector<SourceFile>* files) const {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw PublishError(label + ": " + inQuotes(folder) + " cannot be listed: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        // Built from names and '/' during the descent, so it keeps the name of a link and not that
        // of its target.
        const std::string entryRelative = relative.empty() ? name : relative + "/" + name;
        const std::string where = label + ": " + inQuotes(entryRelative);
        if (name.find('\\') != std::string::npos) {
            throw PublishError(where + " has a '\\' in its name, which the client reads as a folder separator");
        }
        if (!isValidUtf8(name)) throw PublishError(where + " has a name that is not UTF-8");
        // These name checks run before the type is looked at, so a folder with a refused name
        // fails before the walk enters it.
        if (ToviZipEntryName::parse(entryRelative).skipped) {
            throw PublishError(where + " is a path the client skips when unzipping");
        }

        std::error_code statusError;
        // Looks at the entry itself; fs::status() would follow a link and hide that it is one.
        const fs::file_status own = fs::symlink_status(entry, statusError);
        if (statusError) throw PublishError(where + " cannot be read: " + statusError.message());
        if (fs::is_symlink(own)) {
            std::error_code linkError;
            const fs::path target = fs::canonical(entry, linkError);
            if (linkError) throw PublishError(where + " is a link that cannot be followed: " + linkError.message());
            if (!isWithin(folder_, target.string())) throw PublishError(where + " " + kResolvesOutside);
            const fs::file_status resolved = fs::status(target, linkError);
            if (fs::is_regular_file(resolved)) {
                // The entry keeps the link's place in the package, while its bytes are read from
                // the resolved target.
                files->push_back({entryRelative, target.string()});
            } else if (fs::is_directory(resolved)) {
                // Since linked folders are never entered, a link back to a parent cannot make the
                // recursion endless.
                throw PublishError(where + " is a link to a folder; only links to files are packaged");
            } else {
                throw PublishError(where + " is not a regular file");
            }
        } else if (fs::is_directory(own)) {
            collect(entry.string(), entryRelative, label, files);
        } else if (fs::is_regular_file(own)) {
            files->push_back({entryRelative, entry.string()});
        } else {
            throw PublishError(where + " is not a regular file");
        }
    }
    // A failed increment ends the loop above; without this test the package would silently lack
    // the remaining files.
    if (ec) throw PublishError(label + ": " + inQuotes(folder) + " cannot be listed: " + ec.message());
}

}  // namespace tovi::publish
