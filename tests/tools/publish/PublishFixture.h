#pragma once

// What the publishing tool's tests share: a folder of sources with its manifest, a picture of a
// whole folder tree to compare before and after a run, the tool run as a class and as the program.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/PublishError.h"
#include "publish/Publisher.h"
#include "support/TestEnvironment.h"

namespace tovi::test {

// A manifest's folder: sources written below it, the manifest itself at manifest.json.
class SourceFolder {
public:
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& relative) const { return dir_.file(relative); }
    void write(const std::string& relative, const std::string& content) const {
        writeFileMakingFolders(file(relative), content);
    }
    // Writes the manifest text and returns its path.
    std::string manifest(const std::string& text) const {
        write("manifest.json", text);
        return file("manifest.json");
    }
    std::string manifest(const char* text) const { return manifest(std::string(text)); }
    std::string manifest(const nlohmann::json& document) const { return manifest(document.dump()); }

private:
    TempDir dir_;
};

// Every entry below root by relative path: a file's bytes, "<folder>", or "<link>" and its target.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    if (!std::filesystem::exists(root)) return entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            entries[relative] = "<link>" + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[relative] = "<folder>";
        } else {
            entries[relative] = readFile(entry.path().string());
        }
    }
    return entries;
}

inline nlohmann::json readJson(const std::string& path) { return nlohmann::json::parse(readFile(path)); }

// "<id> <version> <outcome>" lines of one run.
inline std::vector<std::string> runPublisher(const std::string& manifest, const std::string& out,
                                             const std::string& base = "http://127.0.0.1:8000") {
    std::vector<std::string> lines;
    for (const auto& resource : publish::Publisher::run({manifest, out, base})) lines.push_back(resource.line());
    return lines;
}

// The message of the PublishError a run throws, "" when it succeeds.
inline std::string publisherError(const std::string& manifest, const std::string& out,
                                  const std::string& base = "http://127.0.0.1:8000") {
    try {
        publish::Publisher::run({manifest, out, base});
    } catch (const publish::PublishError& e) {
        return e.what();
    }
    return "";
}

// The built program: TOVI_PUBLISH_BIN when set, else next to this test program's build folder.
inline std::string publishProgram() {
    if (const char* given = std::getenv("TOVI_PUBLISH_BIN")) return given;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path() / ".." / "tools" / "publish" / "tovi-publish").lexically_normal().string();
}

struct ProgramRun {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs the program with the arguments and waits for it; its output goes through files in scratch.
inline ProgramRun runProgram(const std::vector<std::string>& args, const std::string& scratch) {
    const std::string outPath = scratch + "/stdout.txt";
    const std::string errPath = scratch + "/stderr.txt";
    std::vector<std::string> argv = {publishProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ProgramRun run;
    const pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

}  // namespace tovi::test
