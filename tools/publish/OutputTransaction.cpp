#include "publish/OutputTransaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "publish/FileIo.h"
#include "publish/Names.h"
#include "publish/PublishError.h"

namespace fs = std::filesystem;

namespace tovi::publish {

namespace {

std::string parentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw PublishError(what + " " + inQuotes(path) + ": " + std::strerror(error));
}

// Makes a rename or link that was done reach the disk; a folder that cannot be synced is no fault.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

OutputTransaction::~OutputTransaction() {
    if (!committed_) rollBack();
}

void OutputTransaction::makeFolders(const std::string& path) {
    std::vector<std::string> missing;
    for (fs::path at = fs::path(path); !at.empty() && !exists(at.string()); at = at.parent_path()) {
        missing.push_back(at.string());
        if (at == at.parent_path()) break;
    }
    std::reverse(missing.begin(), missing.end());
    for (const std::string& folder : missing) {
        if (::mkdir(folder.c_str(), 0755) != 0) fail("cannot make the folder", folder, errno);
        madeFolders_.push_back(folder);
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw PublishError(inQuotes(path) + " is not a folder");
    }
}

std::string OutputTransaction::freshName(const std::string& folder, const std::string& suffix,
                                         const std::string& linkFrom) {
    for (;;) {
        const std::string name =
            folder + "/.tovi-publish-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_) + suffix;
        if (linkFrom.empty()) {
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                return name;
            }
        } else if (::link(linkFrom.c_str(), name.c_str()) == 0) {
            return name;
        }
        if (errno == EEXIST) continue;
        if (linkFrom.empty()) fail("cannot write in", folder, errno);
        fail("cannot keep aside", linkFrom, errno);
    }
}

std::string OutputTransaction::makeTemporary(const std::string& folder) {
    std::string name = freshName(folder, ".tmp", "");
    temporaries_.push_back(name);
    return name;
}

void OutputTransaction::placeNew(const std::string& temporary, const std::string& target) {
    steps_.push_back({Kind::PlaceNew, temporary, target, "", false});
}

void OutputTransaction::replaceWith(const std::string& target, const std::string& content) {
    const std::string temporary = makeTemporary(parentOf(target));
    FileDescriptor file = FileIo::openForRewriting(temporary);
    FileIo::writeAll(file, content.data(), content.size(), temporary);
    FileIo::sync(file, temporary);
    file.close(temporary);
    steps_.push_back({Kind::Replace, temporary, target, "", false});
}

void OutputTransaction::remove(const std::string& target) { steps_.push_back({Kind::Remove, "", target, "", false}); }

void OutputTransaction::run(Step& step) {
    switch (step.kind) {
        case Kind::PlaceNew:
            if (::link(step.source.c_str(), step.target.c_str()) != 0) fail("cannot write", step.target, errno);
            break;
        case Kind::Replace:
            // A hard link keeps the old file while rename puts the new one in its place in one step.
            if (exists(step.target)) step.backup = freshName(parentOf(step.target), ".old", step.target);
            if (::rename(step.source.c_str(), step.target.c_str()) != 0) {
                const int error = errno;
                if (!step.backup.empty()) ::unlink(step.backup.c_str());
                step.backup.clear();
                fail("cannot write", step.target, error);
            }
            break;
        case Kind::Remove:
            step.backup = freshName(parentOf(step.target), ".old", step.target);
            if (::unlink(step.target.c_str()) != 0) {
                const int error = errno;
                ::unlink(step.backup.c_str());
                step.backup.clear();
                fail("cannot remove", step.target, error);
            }
            break;
    }
    step.done = true;
    touchedFolders_.push_back(parentOf(step.target));
}

void OutputTransaction::undo(Step& step) {
    if (!step.done) return;
    switch (step.kind) {
        case Kind::PlaceNew:
            ::unlink(step.target.c_str());
            break;
        case Kind::Replace:
            if (step.backup.empty()) {
                ::unlink(step.target.c_str());
            } else {
                ::rename(step.backup.c_str(), step.target.c_str());
            }
            break;
        case Kind::Remove:
            ::rename(step.backup.c_str(), step.target.c_str());
            break;
    }
    step.done = false;
    step.backup.clear();
}

void OutputTransaction::commit() {
    try {
        for (Step& step : steps_) run(step);
    } catch (...) {
        rollBack();
        throw;
    }
    committed_ = true;
    for (const Step& step : steps_) {
        if (!step.backup.empty()) ::unlink(step.backup.c_str());
    }
    for (const std::string& temporary : temporaries_) ::unlink(temporary.c_str());
    temporaries_.clear();
    std::sort(touchedFolders_.begin(), touchedFolders_.end());
    touchedFolders_.erase(std::unique(touchedFolders_.begin(), touchedFolders_.end()), touchedFolders_.end());
    for (const std::string& folder : touchedFolders_) syncFolder(folder);
}

void OutputTransaction::rollBack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) undo(*it);
    steps_.clear();
    // A temporary already renamed into place is gone; unlink only finds the others.
    for (const std::string& temporary : temporaries_) ::unlink(temporary.c_str());
    temporaries_.clear();
    // rmdir removes only folders left empty, so nothing that was there before is lost.
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) ::rmdir(it->c_str());
    madeFolders_.clear();
}

}  // namespace tovi::publish
