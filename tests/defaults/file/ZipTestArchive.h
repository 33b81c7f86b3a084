/*
 * Builds small ZIP archives on disk and then damages them in controlled ways. writeZip turns a
 * list of ZipEntry values into a closed archive; an entry's position in that list is the index the
 * patching functions take. Those read the whole file, let layoutOf find the headers through the
 * end record and central directory, change a few bytes and write everything back. They therefore
 * need an archive that is already closed, has no comment and still has its central header
 * signatures intact.
 */
#pragma once

// Archives for the extractor's tests, written with minizip's zip API, plus the few byte-level
// changes that API cannot make (other methods, broken headers, a bare end record).

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovi::test {

// The constructor allows brace lists such as {"a.txt", "a"}; the static functions set the fields
// that only special entries need.
struct ZipEntry {
    ZipEntry(std::string entryName, std::string entryContent, int entryMethod = Z_DEFLATED)
        : name(std::move(entryName)), content(std::move(entryContent)), method(entryMethod) {}

    // Traditional encryption with this password.
    static ZipEntry encrypted(std::string name, std::string content, std::string password) {
        ZipEntry entry(std::move(name), std::move(content));
        entry.password = std::move(password);
        return entry;
    }
    // Made on Unix with these mode bits (S_IFLNK | 0777 for a symbolic link, whose content is its target).
    static ZipEntry withMode(std::string name, std::string content, uint32_t mode) {
        ZipEntry entry(std::move(name), std::move(content));
        entry.unixMode = mode;
        return entry;
    }
    // data is written as the entry's stored bytes, with the size and checksum recorded as given.
    static ZipEntry raw(std::string name, std::string data, int method, uint64_t size, uint32_t crc) {
        ZipEntry entry(std::move(name), std::move(data), method);
        entry.isRaw = true;
        entry.rawSize = size;
        entry.rawCrc = crc;
        return entry;
    }

    std::string name;
    std::string content;
    int method = Z_DEFLATED;  // Z_DEFLATED or 0 (stored)
    std::string password;
    // 0 means no Unix attributes are written, so a mode without permissions still needs its file
    // type bits.
    uint32_t unixMode = 0;
    bool isRaw = false;
    uint64_t rawSize = 0;
    uint32_t rawCrc = 0;
};

// The inner crc32 call with Z_NULL yields the start value; the outer one runs it over the data.
inline uint32_t crcOf(const std::string& data) {
    return static_cast<uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("zipOpen64 failed: " + path);
    for (const ZipEntry& entry : entries) {
        zip_fileinfo info{};
        uLong versionMadeBy = 0;
        if (entry.unixMode != 0) {
            // The mode sits in the upper 16 bits: S_IFLNK | 0777 is 0xA1FF and becomes 0xA1FF0000.
            // The 3 in the high byte below marks Unix as the host, which tells readers to take
            // those bits as a mode.
            info.external_fa = static_cast<uLong>(entry.unixMode) << 16;
            versionMadeBy = (3u << 8) | 20u;
        }
        int rc;
        if (entry.isRaw) {
            // The 1 after the level selects raw mode: minizip copies the bytes without compressing
            // them and takes size and checksum at close.
            rc = zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         entry.method, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, versionMadeBy, 0, 0);
        } else {
            // A null password means no encryption. The checksum is passed at opening because the
            // encryption header, written before the data, holds a part of it.
            const char* password = entry.password.empty() ? nullptr : entry.password.c_str();
            rc = zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         entry.method, entry.method == 0 ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                         DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, password, crcOf(entry.content),
                                         versionMadeBy, 0, 0);
        }
        if (rc != ZIP_OK) throw std::runtime_error("zipOpenNewFileInZip failed: " + entry.name);
        // Empty content skips the write, yet the entry still gets its headers; folders and empty
        // files are made this way.
        if (!entry.content.empty() &&
            zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size())) != ZIP_OK) {
            throw std::runtime_error("zipWriteInFileInZip failed: " + entry.name);
        }
        rc = entry.isRaw ? zipCloseFileInZipRaw64(zip, entry.rawSize, entry.rawCrc) : zipCloseFileInZip(zip);
        if (rc != ZIP_OK) throw std::runtime_error("zipCloseFileInZip failed: " + entry.name);
    }
    // Closing writes the central directory and end record. With no comment, that record is the
    // last 22 bytes, as layoutOf expects.
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("zipClose failed: " + path);
}

inline std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Offsets of the central and local headers of an archive without a comment.
struct ZipLayout {
    // Both vectors follow central directory order, so the same index in each means the same entry.
    std::vector<size_t> central;
    std::vector<size_t> local;
};

// Little-endian: bytes 50 4b 05 06 read as 0x06054b50. The caller must keep at + 3 inside the
// vector.
inline uint32_t get32(const std::vector<unsigned char>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
inline uint16_t get16(const std::vector<unsigned char>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
inline void put16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
    b[at] = static_cast<unsigned char>(v & 0xFF);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

inline ZipLayout layoutOf(const std::vector<unsigned char>& b) {
    // The size test comes first because size() - 22 would wrap around on a shorter file.
    if (b.size() < 22 || get32(b, b.size() - 22) != 0x06054b50) throw std::runtime_error("no end record");
    const size_t end = b.size() - 22;
    ZipLayout layout;
    size_t at = get32(b, end + 16);
    for (unsigned i = 0; i < get16(b, end + 10); ++i) {
        if (get32(b, at) != 0x02014b50) throw std::runtime_error("no central header");
        layout.central.push_back(at);
        layout.local.push_back(get32(b, at + 42));
        // The fixed 46 bytes are followed by name, extra field and comment: "a.txt" with neither
        // of the others takes 51.
        at += 46u + get16(b, at + 28) + get16(b, at + 30) + get16(b, at + 32);
    }
    return layout;
}

// Records another compression method for the entry, in both of its headers.
inline void setMethod(const std::string& path, size_t entry, uint16_t method) {
    std::vector<unsigned char> b = readBytes(path);
    ZipLayout layout = layoutOf(b);
    // The method field is at offset 10 in the central header but 8 in the local one. The data
    // itself stays as written.
    put16(b, layout.central.at(entry) + 10, method);
    put16(b, layout.local.at(entry) + 8, method);
    writeBytes(path, b);
}

inline void breakCentralHeader(const std::string& path, size_t entry) {
    std::vector<unsigned char> b = readBytes(path);
    // Overwrites the signature's first byte. layoutOf throws on the archive afterwards, so other
    // patches must come before this one.
    b[layoutOf(b).central.at(entry)] = 'X';
    writeBytes(path, b);
}

inline void breakLocalHeader(const std::string& path, size_t entry) {
    std::vector<unsigned char> b = readBytes(path);
    // The central directory stays intact, so the entry is still listed and fails when its data is
    // looked up.
    b[layoutOf(b).local.at(entry)] = 'X';
    writeBytes(path, b);
}

// An archive without entries: the end-of-central-directory record alone, then its comment.
inline void writeBareEndRecord(const std::string& path, const std::string& comment = "") {
    std::vector<unsigned char> b = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The comment length must equal the bytes appended below, and must fit 16 bits.
    put16(b, 20, static_cast<uint16_t>(comment.size()));
    b.insert(b.end(), comment.begin(), comment.end());
    writeBytes(path, b);
}

}  // namespace tovi::test
