// The default zip extractor over any archive, unzipped into a fresh destination: nothing crashes,
// nothing is written outside the destination, and what was already there stays as it was.
//
// Input: one flags byte, then the archive. Flags: bit 0 allows existing files; bit 1 fills the
// destination beforehand with a kept file and two symbolic links that lead out of it (to the
// sentinel folder, which must stay empty); bit 2 extracts a second time over the first result,
// which (existing files allowed) must succeed when the first did and change nothing; bit 3 reads
// the rest not as an archive but as entries to build a sound archive from (each: a name length
// byte, the name, a byte with bit 7 for deflate and the content length below it, the content), so
// the fuzzer varies names and contents freely. For a built archive every file extracted holds the
// content of one of its entries. Bits 4 and 5 choose a window (1, 2, 3 or 64 entries) for a second
// extraction over the same prepared destination in windows, with the entries inflated on several
// threads (bit 6: by minizip, else directly by zlib), which must give the same answer and leave the
// same files as the first, which goes in one pass.
// max_len: 16384

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "defaults/file/ToviZipExtractor.h"
#include "fuzz/FuzzScratch.h"
#include "fuzz/FuzzTarget.h"
#include "tovi/ToviFileImpl.h"

namespace {

namespace fs = std::filesystem;

const char* const kArchiveName = "input.zip";
const char* const kKeptText = "kept before the extraction";

struct Scratch {
    tovi::fuzz::FuzzScratch folders{"zip_extract"};
    std::string archive = folders.base() + "/" + kArchiveName;
    std::string destination = folders.work() + "/out";
};

Scratch& scratch() {
    static Scratch instance;
    return instance;
}

void writeBytes(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    TOVI_FUZZ_CHECK(out.good(), "a scratch file can be written");
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a sound archive from the entry list; returns the contents its entries hold.
std::set<std::string> buildArchive(const std::string& path, const uint8_t* data, size_t size) {
    std::set<std::string> contents;
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    TOVI_FUZZ_CHECK(zip != nullptr, "an archive can be built");
    size_t at = 0;
    while (at < size) {
        const size_t nameLength = std::min<size_t>(data[at], size - at - 1);
        // The archive stores a C string: a name ends at its first NUL.
        const std::string name(std::string(reinterpret_cast<const char*>(data) + at + 1, nameLength).c_str());
        at += 1 + nameLength;
        const uint8_t kind = at < size ? data[at] : 0;
        at += at < size ? 1 : 0;
        const size_t contentLength = std::min<size_t>(kind & 0x7f, size - at);
        const std::string content(reinterpret_cast<const char*>(data) + at, contentLength);
        at += contentLength;
        zip_fileinfo info = {};
        const int method = (kind & 0x80) != 0 ? Z_DEFLATED : 0;
        TOVI_FUZZ_CHECK(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                              Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
                            zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) == ZIP_OK &&
                            zipCloseFileInZip(zip) == ZIP_OK,
                        "an entry can be added");
        contents.insert(content);
    }
    TOVI_FUZZ_CHECK(zipClose(zip, nullptr) == ZIP_OK, "an archive can be finished");
    return contents;
}

// Every regular file below the folder holds one of the contents.
void checkContents(const std::string& folder, const std::set<std::string>& contents) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!fs::is_regular_file(it->symlink_status(error))) continue;
        TOVI_FUZZ_CHECK(contents.count(readBytes(it->path().string())) != 0,
                        "an extracted file holds the content of one of the archive's entries");
    }
    TOVI_FUZZ_CHECK(!error, "the destination can be walked");
}

// Path, kind and content of everything below the folder, in path order.
std::string snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        const std::string path = it->path().string();
        if (fs::is_symlink(status)) {
            entries[path] = "link " + fs::read_symlink(path, error).string();
        } else if (fs::is_regular_file(status)) {
            entries[path] = "file " + readBytes(path);
        } else {
            entries[path] = "folder";
        }
    }
    TOVI_FUZZ_CHECK(!error, "the destination can be walked");
    std::string text;
    for (const auto& [path, what] : entries) text += path + '\0' + what + '\0';
    return text;
}

bool isLinkTo(const std::string& path, const std::string& target) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error)) && fs::read_symlink(path, error).string() == target;
}

// Every entry below the work folder is a folder or a regular file, apart from the planted links.
void checkOutputs(const std::string& work, bool planted, const std::string& destination) {
    std::error_code error;
    fs::recursive_directory_iterator it(work, fs::directory_options::none, error);
    TOVI_FUZZ_CHECK(!error, "the destination's folder can be walked");
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        TOVI_FUZZ_CHECK(!error, "the destination can be walked");
        const fs::file_status status = it->symlink_status(error);
        const std::string path = it->path().string();
        if (fs::is_symlink(status)) {
            TOVI_FUZZ_CHECK(planted && (path == destination + "/escape" || path == destination + "/escape.txt"),
                            "the extractor creates no symbolic links");
            continue;
        }
        TOVI_FUZZ_CHECK(fs::is_directory(status) || fs::is_regular_file(status),
                        "the extractor creates folders and regular files only");
    }
}

std::string describe(const std::shared_ptr<ToviError>& error) {
    return error ? error->domain() + " " + std::to_string(error->code()) + " " + error->localizedDescription() : "";
}

}  // namespace

TOVI_FUZZ_TARGET(zip_extract) {
    if (size == 0) return 0;
    Scratch& s = scratch();
    const bool allowExisting = (data[0] & 1) != 0;
    const bool plant = (data[0] & 2) != 0;
    const bool twice = (data[0] & 4) != 0;
    const bool built = (data[0] & 8) != 0;
    s.folders.clearWork();
    std::set<std::string> contents;
    if (built) {
        contents = buildArchive(s.archive, data + 1, size - 1);
    } else {
        writeBytes(s.archive, reinterpret_cast<const char*>(data) + 1, size - 1);
    }

    const std::string sentinel = s.folders.sentinel();
    auto prepare = [&] {
        if (!plant) return;
        fs::create_directory(s.destination);
        writeBytes(s.destination + "/keep.txt", kKeptText, std::char_traits<char>::length(kKeptText));
        fs::create_directory_symlink(sentinel, s.destination + "/escape");
        fs::create_symlink(sentinel + "/escape.txt", s.destination + "/escape.txt");
    };
    prepare();

    ToviFileImpl extractor;
    const std::shared_ptr<ToviError> error = extractor.unzipFileAtPath(s.archive, s.destination, allowExisting, "");
    if (error) {
        TOVI_FUZZ_CHECK(error->domain() == "com.tovi.error.file" && error->code() >= 1 && error->code() <= 7,
                        "an extraction error is one of the extractor's own");
    }

    // The same extraction in windows, over the destination as it was before the first.
    {
        const std::string first = snapshot(s.folders.work());
        const size_t windows[] = {1, 2, 3, 64};
        ToviZipExtractOptions options;
        options.threads = ToviZipExtractOptions::Threads::Several;
        options.window = windows[(data[0] >> 4) & 3];
        options.inflater = (data[0] & 0x40) != 0 ? ToviZipInflater::Minizip : ToviZipInflater::Zlib;
        s.folders.clearWork();
        prepare();
        const std::shared_ptr<ToviError> windowed = toviExtractZip(s.archive, s.destination, allowExisting, options);
        TOVI_FUZZ_CHECK(describe(windowed) == describe(error), "an extraction in windows gives the same answer");
        TOVI_FUZZ_CHECK(snapshot(s.folders.work()) == first, "an extraction in windows leaves the same files");
    }

    if (twice) {
        const std::string first = snapshot(s.folders.work());
        const std::shared_ptr<ToviError> again =
            extractor.unzipFileAtPath(s.archive, s.destination, allowExisting, "");
        if (allowExisting && !error) {
            TOVI_FUZZ_CHECK(!again, "extracting again over a successful extraction succeeds");
            TOVI_FUZZ_CHECK(snapshot(s.folders.work()) == first, "extracting again changes nothing");
        }
    }

    s.folders.checkNothingEscaped({kArchiveName});
    checkOutputs(s.folders.work(), plant, s.destination);
    if (built) {
        if (plant) contents.insert(kKeptText);
        checkContents(s.folders.work(), contents);
    }
    if (plant) {
        TOVI_FUZZ_CHECK(readBytes(s.destination + "/keep.txt") == kKeptText, "an existing file is never overwritten");
        TOVI_FUZZ_CHECK(isLinkTo(s.destination + "/escape", sentinel) &&
                            isLinkTo(s.destination + "/escape.txt", sentinel + "/escape.txt"),
                        "links already in the destination stay as they were");
    }
    return 0;
}
