#pragma once

// A scratch folder for fuzz targets that touch files: made once per process under the system's
// temporary directory and removed when the process ends. It holds a work folder, cleared before
// every input, and an empty sentinel folder beside it; after each input the target checks that
// nothing appeared next to the work folder and that the sentinel is still empty, which catches any
// write that left the work folder.

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "fuzz/FuzzTarget.h"

namespace tovi::fuzz {

class FuzzScratch {
public:
    // name: the target's name, part of the folder's name.
    explicit FuzzScratch(const std::string& name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tovi-fuzz-" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a scratch folder %s: %s\n", pattern.c_str(), std::strerror(errno));
            std::abort();
        }
        base_ = pattern;
        work_ = base_ + "/work";
        sentinel_ = base_ + "/sentinel";
        std::filesystem::create_directory(work_);
        std::filesystem::create_directory(sentinel_);
    }
    ~FuzzScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    FuzzScratch(const FuzzScratch&) = delete;
    FuzzScratch& operator=(const FuzzScratch&) = delete;

    const std::string& base() const { return base_; }
    const std::string& work() const { return work_; }
    const std::string& sentinel() const { return sentinel_; }

    // Empties the work folder, keeping the names in `keep` (entries directly inside it).
    void clearWork(const std::set<std::string>& keep = {}) const {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(work_, error)) {
            if (keep.count(entry.path().filename().string()) != 0) continue;
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
        // A mode without search permission left by an input would stop the next clearing.
        TOVI_FUZZ_CHECK(!error, "the work folder can be listed");
    }

    // Names directly inside the base folder other than work, sentinel and `allowed`.
    std::set<std::string> strayEntries(const std::set<std::string>& allowed = {}) const {
        std::set<std::string> stray;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(base_, error)) {
            const std::string name = entry.path().filename().string();
            if (name != "work" && name != "sentinel" && allowed.count(name) == 0) stray.insert(name);
        }
        return stray;
    }

    bool sentinelEmpty() const {
        std::error_code error;
        return std::filesystem::is_empty(sentinel_, error) && !error;
    }

    // Both checks of a contained write, for the calling target.
    void checkNothingEscaped(const std::set<std::string>& allowed = {}) const {
        TOVI_FUZZ_CHECK(strayEntries(allowed).empty(), "nothing is created next to the work folder");
        TOVI_FUZZ_CHECK(sentinelEmpty(), "the sentinel folder stays empty");
    }

private:
    std::string base_;
    std::string work_;
    std::string sentinel_;
};

}  // namespace tovi::fuzz
