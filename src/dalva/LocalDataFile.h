#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dalva/DalvaConfig.h"
#include "dalva/DalvaData.h"

namespace dalva {

// The local data of one identity (app id, target, environment) in one file under <root>/dalva/.
// The file is replaced whole on every save: written to a temporary file in the same folder,
// flushed to the device, then renamed over the old one, so a reader (or a crash) sees the old data
// or the new, never a mixture. The folder is created owner-only, the file is owner-only (values may
// hold secrets). An empty root keeps nothing on disk.
class LocalDataFile {
public:
    using Entries = std::map<std::string, std::shared_ptr<const DalvaData>>;

    // Load codes, as OnLocalDataInitComplete gets them.
    static constexpr int32_t kLoadOk = 0;          // read, or no file yet
    static constexpr int32_t kLoadUnreadable = 1;  // the file exists but cannot be read
    static constexpr int32_t kLoadCorrupt = 2;     // not a data file of this identity
    static constexpr size_t kMaxFileSize = size_t{256} << 20;
    // Longer names (from long ids) give way to a hash of the identity.
    static constexpr size_t kMaxNameLength = 160;

    LocalDataFile(const std::string& root, const DalvaConfig& config);

    bool persistent() const { return !root_.empty(); }
    // <root>/dalva and the data file in it; "" without a root.
    const std::string& folder() const { return folder_; }
    const std::string& path() const { return path_; }

    // "<appId>_<target>_<environment>.json" with app id and environment name percent-encoded (only
    // A-Z a-z 0-9 - . ~ kept, so '_' separates unambiguously and no '/' is left), or
    // "h_<sha-256 of the identity>.json" when that is longer than kMaxNameLength.
    static std::string fileNameFor(const DalvaConfig& config);

    // Fills entries from the file. kLoadOk with nothing when there is no root or no file.
    int32_t load(Entries* entries, std::string* reason) const;
    // Replaces the file with these entries; false (with the reason) when it could not.
    bool save(const Entries& entries, std::string* errorText) const;

private:
    std::string root_;
    std::string folder_;
    std::string name_;
    std::string path_;
    std::string appId_;
    std::string target_;
    std::string environment_;
};

}  // namespace dalva
