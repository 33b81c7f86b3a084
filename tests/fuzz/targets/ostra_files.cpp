// The store over any pair of files: the input is split into a meta file and a data file, the store
// opens them (single- or multi-process), every key is read, one key is written, and the store is
// loaded again from its files. Nothing crashes, nothing is created outside the store's folder, a
// write the store accepts survives the reload with every other key, a refused one changes nothing,
// and files the store has just written load without an error.
//
// Input: one flags byte, a 2-byte little-endian meta length, the meta bytes, then the data file.
// Flags: bit 0 multi-process; bit 1 make the meta record's CRC and size agree with the data file's
// header, so that the decoder sees the payload instead of a CRC failure; bits 2-3 the write (a new
// string key, an existing key overwritten, an int32, a removal); bits 4-5 the written string's
// length (up to 24 bytes from the input's end, or 1000, 4100 or 9000 bytes, which make the store
// rewrite or grow its data file).
//
// Store instances live until the process ends, so each mode has one instance, and its two files are
// rewritten in place before every input (never replaced: the instance keeps the meta file mapped).
// With its memory cache cleared the instance then loads them like a fresh process would. The meta
// file keeps its one-page size; its content is the input's.
// max_len: 16384

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzScratch.h"
#include "fuzz/FuzzTarget.h"
#include "ostra/MetaRecord.h"
#include "ostra/Ostra.h"

namespace {

using ostra::MetaRecord;
using ostra::Ostra;

constexpr size_t kPage = 4096;
const char* const kSingleId = "fuzz_single";
const char* const kMultiId = "fuzz_multi";

// Every message is formatted (its arguments come from the files) and dropped; errors are counted.
int g_storeErrors = 0;
void countStoreErrors(ostra::StoreLogLevel level, const char*, int, const char*, const std::string&) {
    if (level >= ostra::StoreLogLevel::Error) ++g_storeErrors;
}

struct Stores {
    tovi::fuzz::FuzzScratch scratch{"ostra_files"};
    Ostra* single = nullptr;
    Ostra* multi = nullptr;

    Stores() {
        Ostra::initializeOstra(scratch.work(), ostra::StoreLogLevel::Debug, &countStoreErrors);
        single = Ostra::ostraWithID(kSingleId, ostra::StoreProcessMode::SingleProcess, nullptr, &scratch.work());
        multi = Ostra::ostraWithID(kMultiId, ostra::StoreProcessMode::MultiProcess, nullptr, &scratch.work());
        TOVI_FUZZ_CHECK(single != nullptr && multi != nullptr, "both stores open");
    }
    std::string path(const std::string& id) const { return scratch.work() + "/" + id; }
};

Stores& stores() {
    static Stores instance;
    return instance;
}

// Writes the bytes into the file in place (the same file, so a mapping of it sees the new bytes).
void rewriteInPlace(const std::string& path, const std::string& bytes, bool setLength) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    TOVI_FUZZ_CHECK(fd >= 0, "a store file can be opened for the input");
    if (setLength) TOVI_FUZZ_CHECK(::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0, "a store file can be sized");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        TOVI_FUZZ_CHECK(n > 0, "a store file can be written");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

uint32_t get32(const std::string& bytes, size_t offset) {
    return MetaRecord::get32(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}

void put32(std::string& bytes, size_t offset, uint32_t value) {
    MetaRecord::put32(reinterpret_cast<uint8_t*>(&bytes[offset]), value);
}

// Whether loading the meta record turns key expiry on (it changes what a read reports).
bool keyExpiryOn(const std::string& meta) {
    const uint32_t version = get32(meta, MetaRecord::kVersionOffset);
    return (version == 4 || version == 5) && (meta[MetaRecord::kFlagsOffset] & 1) != 0;
}

std::vector<std::string> sortedKeys(Ostra* store) {
    std::vector<std::string> keys = store->allKeys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Reads a key every way the store offers; the values only need to come back.
void readEveryWay(Ostra* store, const std::string& key) {
    std::string text;
    store->getString(key, text);
    std::string copy;
    store->getString(key, copy, false);
    bool hasValue = false;
    store->getInt32(key, 0, &hasValue);
    store->getBool(key, false, &hasValue);
    store->getDouble(key, 0.0, &hasValue);
    store->getBytes(key);
}

}  // namespace

TOVI_FUZZ_TARGET(ostra_files) {
    if (size < 3) return 0;
    Stores& s = stores();
    const uint8_t flags = data[0];
    const bool multiProcess = (flags & 1) != 0;
    const bool agreeingCrc = (flags & 2) != 0;
    const int write = (flags >> 2) & 3;
    const size_t metaLength = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
    std::string meta(reinterpret_cast<const char*>(data) + 3, metaLength);
    std::string dataFile(reinterpret_cast<const char*>(data) + 3 + metaLength, size - 3 - metaLength);

    meta.resize(kPage, '\0');
    if (agreeingCrc) {
        // The store sizes its data file to whole pages; the payload the header names must fit.
        dataFile.resize(std::max(kPage, (dataFile.size() + kPage - 1) / kPage * kPage), '\0');
        const uint32_t header = get32(dataFile, 0);
        if (uint64_t{header} + 4 <= dataFile.size()) {
            const uint32_t crc = static_cast<uint32_t>(
                ::crc32(0, reinterpret_cast<const Bytef*>(dataFile.data()) + 4, static_cast<uInt>(header)));
            put32(meta, MetaRecord::kCrcDigestOffset, crc);
            put32(meta, MetaRecord::kActualSizeOffset, header);
        }
    }
    const bool expiry = keyExpiryOn(meta);

    Ostra* store = multiProcess ? s.multi : s.single;
    const std::string id = multiProcess ? kMultiId : kSingleId;
    // Whatever the last input left is forgotten; the files below are all this input's store knows.
    store->clearMemoryCache(false);
    s.scratch.clearWork({kSingleId, std::string(kSingleId) + ".crc", kMultiId, std::string(kMultiId) + ".crc"});
    rewriteInPlace(s.path(id) + ".crc", meta, false);
    rewriteInPlace(s.path(id), dataFile, true);

    const std::vector<std::string> before = sortedKeys(store);
    for (const std::string& key : before) {
        TOVI_FUZZ_CHECK(!key.empty(), "a loaded key is never empty");
        readEveryWay(store, key);
        if (!expiry) TOVI_FUZZ_CHECK(store->containsKey(key), "a listed key is contained");
    }
    store->count();
    store->actualSize();
    store->totalSize();

    // One write, then everything again from the files.
    const std::string tail(reinterpret_cast<const char*>(data) + size - std::min<size_t>(size, 24),
                           std::min<size_t>(size, 24));
    static const size_t kLongValues[] = {0, 1000, 4100, 9000};
    std::string value = tail;
    if (const size_t length = kLongValues[(flags >> 4) & 3]) {
        value.clear();
        while (value.size() < length) value += tail;
        value.resize(length);
    }
    std::string key = "fuzz-key";
    if ((write == 1 || write == 3) && !before.empty()) key = before.front();
    std::set<std::string> expected(before.begin(), before.end());
    bool accepted = true;
    std::string expectedText;
    int32_t expectedNumber = 0;
    switch (write) {
        case 0:
        case 1:
            accepted = store->setString(value, key);
            expectedText = value;
            break;
        case 2:
            expectedNumber = static_cast<int32_t>(value.size()) - 12;
            accepted = store->setInt32(expectedNumber, key);
            break;
        default:
            store->removeValueForKey(key);
            break;
    }
    if (write == 3) {
        expected.erase(key);
    } else if (accepted) {
        expected.insert(key);
    }

    auto checkWritten = [&](const char* when) {
        if (!accepted) return;
        if (write == 3) {
            TOVI_FUZZ_CHECK(!store->containsKey(key), when);
        } else if (write == 2) {
            bool hasValue = false;
            TOVI_FUZZ_CHECK(store->getInt32(key, 0, &hasValue) == expectedNumber && hasValue, when);
        } else {
            std::string text;
            TOVI_FUZZ_CHECK(store->getString(key, text) && text == expectedText, when);
        }
    };
    checkWritten("a written key reads back");
    // Removing a missing key writes nothing: then the files are still the input's.
    const bool storeWrote = accepted && (write != 3 || std::find(before.begin(), before.end(), key) != before.end());
    store->clearMemoryCache(false);
    g_storeErrors = 0;
    checkWritten("a written key reads back after loading the files again");
    if (!expiry) {
        const std::vector<std::string> after = sortedKeys(store);
        TOVI_FUZZ_CHECK(std::set<std::string>(after.begin(), after.end()) == expected,
                        "loading the files again gives the keys before the write, changed by the write alone");
    }
    if (storeWrote) TOVI_FUZZ_CHECK(g_storeErrors == 0, "files the store has just written load without an error");
    store->clearMemoryCache(false);

    // The store wrote its two files and nothing else.
    s.scratch.checkNothingEscaped();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(s.scratch.work(), error)) {
        const std::string name = entry.path().filename().string();
        TOVI_FUZZ_CHECK(name == kSingleId || name == kMultiId || name == std::string(kSingleId) + ".crc" ||
                            name == std::string(kMultiId) + ".crc",
                        "the store folder holds the store files alone");
    }
    return 0;
}
