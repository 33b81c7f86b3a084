// Every fuzz target over its kept inputs: the seed corpus and every crash input found, so a fixed
// crash stays fixed in every suite. A failing input crashes or aborts this program and names itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace {

namespace fs = std::filesystem;

const std::string kFuzzDir = TOVI_FUZZ_SOURCE_DIR;

std::vector<std::string> targetNames() {
    std::vector<std::string> names;
    for (const auto& [name, function] : tovi::fuzz::fuzzTargets()) names.push_back(name);
    return names;
}

// Regular files directly in the folder, in name order (hidden files, such as a .gitkeep, left out).
std::vector<fs::path> inputsIn(const fs::path& folder) {
    std::vector<fs::path> inputs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().filename().string().rfind('.', 0) != 0) {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, KeptInputsRunCleanly) {
    const std::string& name = GetParam();
    const tovi::fuzz::FuzzFunction target = tovi::fuzz::fuzzTargets().at(name);
    const std::vector<fs::path> seeds = inputsIn(fs::path(kFuzzDir) / "corpus" / name);
    // A target without seeds would start from nothing and this test would check nothing.
    EXPECT_FALSE(seeds.empty()) << "no seed inputs in corpus/" << name;

    std::vector<fs::path> inputs = seeds;
    const std::vector<fs::path> regressions = inputsIn(fs::path(kFuzzDir) / "regressions" / name);
    inputs.insert(inputs.end(), regressions.begin(), regressions.end());
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        const std::string bytes = readBytes(input);
        tovi::fuzz::currentFuzzInput() = input.string();
        EXPECT_EQ(target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        // Each input twice: a target must not depend on what ran before it.
        EXPECT_EQ(target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
    tovi::fuzz::currentFuzzInput().clear();
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(targetNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A corpus or regressions folder whose name matches no target would be silently skipped.
TEST(FuzzCorpusFolders, EveryFolderBelongsToATarget) {
    for (const char* kind : {"corpus", "regressions"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fs::path(kFuzzDir) / kind, error)) {
            if (!entry.is_directory()) continue;
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(tovi::fuzz::fuzzTargets().count(name), 1u) << kind << "/" << name << " has no target";
        }
    }
}

}  // namespace
