#pragma once

// The digests the library checks after it unzipped a package: one per file its extractor writes,
// keyed by the file's path below the unzip folder.

#include <map>
#include <string>

namespace tovi::publish {

class ZipInnerDigests {
public:
    // Reads every entry of the zip the way the library's extractor names and skips them: the key is
    // the entry's path with empty and "." segments dropped, "/"-separated; folder entries and archive
    // clutter under "__MACOSX" give no key. The value is the lower-case MD5 of the entry's bytes.
    // Throws PublishError for a zip the client could not unpack whole or check: not a zip, no file
    // entry, an encrypted entry or one neither stored nor deflated, an entry with a ".." segment, two
    // entries for one path, a file where another entry needs a folder, a name that is not UTF-8, or
    // data that fails its CRC.
    // shownName: how messages name the zip (its source rather than a temporary copy).
    static std::map<std::string, std::string> read(const std::string& zipPath, const std::string& shownName);
};

}  // namespace tovi::publish
