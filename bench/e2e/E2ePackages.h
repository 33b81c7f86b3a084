#pragma once

// What the benchmark serves: resource files below <www>/files and the configuration tree that names
// them (<www>/cfg/A/app/test: all.json and items/<id>.json), written once per run. Contents are
// pseudo-random bytes, so nothing compresses and every byte has to travel, be hashed and be copied,
// or, for a realistic package, half such bytes and half text that deflates to about a tenth.

#include <cstdint>
#include <string>
#include <vector>

namespace e2ebench {

// The identity every library run of the benchmark uses, and the tree folder below the served root.
constexpr const char* kAppId = "A";
constexpr const char* kEnv = "test";
constexpr const char* kTreeFolder = "cfg/A/app/test";
constexpr const char* kConfigPath = "/cfg";

struct InnerFile {
    std::string name;  // inside the archive, '/'-separated
    std::string md5;
};

struct Package {
    std::string id;
    int version = 1;
    std::string path;  // on disk, below the served root
    std::string url;
    uint64_t size = 0;
    std::string md5;
    std::vector<InnerFile> inner;  // empty for a plain file
    bool zip = false;
};

// What the entries of a zip package hold.
enum class Content {
    // Pseudo-random bytes, deflated at level 1: nothing compresses, the archive is the data plus
    // headers.
    Random,
    // Each entry half pseudo-random bytes, half text lines (a manifest of records), deflated at the
    // default level as packaging tools do: 256 MiB of content make a package of about 147 MB.
    HalfText,
};

// A zip of `count` entries "data/part_NNN.bin" of `entrySize` bytes each; every digest recorded.
Package writeZipPackage(const std::string& wwwRoot, const std::string& urlBase, const std::string& id,
                        uint32_t count, uint64_t entrySize, uint64_t seed, Content content = Content::Random);
// A plain file of `size` bytes, not unzipped by the library (".bin").
Package writePlainPackage(const std::string& wwwRoot, const std::string& urlBase, const std::string& id, uint64_t size,
                          uint64_t seed);

// The item's JSON text as the configuration service hands it out.
std::string itemJson(const Package& package);
// Writes all.json and items/<id>.json for every package (replacing any earlier tree).
void writeTree(const std::string& wwwRoot, const std::vector<Package>& packages);

// A "md5sum -c" list: one "<md5>  <path>" line per file, paths absolute.
struct ChecksumLine {
    std::string md5;
    std::string path;
};
void writeChecksumList(const std::string& path, const std::vector<ChecksumLine>& lines);

}  // namespace e2ebench
