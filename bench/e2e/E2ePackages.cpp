/*
 * Generates the benchmark's content and the configuration that describes it. The package writers
 * produce bytes block by block from a seed, so equal arguments give equal contents, and hash them
 * on the way to disk. The Package they return carries path, URL, size and digests; writeTree
 * renders a list of them through itemJson into the served JSON files. So packages have to be
 * complete before the tree is written. Write errors are thrown as exceptions.
 */
#include "e2e/E2ePackages.h"

#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "tovi/ToviUtil.h"

namespace fs = std::filesystem;

namespace e2ebench {

namespace {

// Contents are streamed in pieces of at most 1 MiB, so memory use does not grow with the entry
// size, and a piece's length fits the unsigned parameter of the zip writer.
constexpr size_t kBlock = 1u << 20;

// splitmix64: fast, and its output does not compress.
class RandomBytes {
public:
    explicit RandomBytes(uint64_t seed) : state_(seed) {}
    void fill(char* data, size_t size) {
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const uint64_t value = next();
            std::memcpy(data + i, &value, 8);
        }
        // A tail takes the front of one more word and drops the rest: 13 bytes use one whole word
        // and 5 bytes of the next. So the stream depends on how calls are split, unless the sizes
        // are multiples of 8.
        if (i < size) {
            const uint64_t value = next();
            std::memcpy(data + i, &value, size - i);
        }
    }

private:
    uint64_t next() {
        // Unsigned addition wraps at 64 bits, which the generator relies on. The seed is the whole
        // state, so a seed fixes the sequence.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

// Text lines of a manifest of records: few words, increasing ids, small numbers. Deflate at the
// default level brings it to about a tenth, as real configuration and layout text goes.
class TextLines {
public:
    explicit TextLines(uint64_t seed) : random_(seed) {}
    // Fills exactly `size` bytes, going on with the line the last call stopped in.
    void fill(char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            // An empty pending_ means no line is under way, and offset_ is 0 then.
            if (pending_.empty()) nextLine();
            // Bounded by both the room left and the rest of the line. With 30 bytes of room and a
            // line of 90, 30 are copied and offset_ becomes 30; the next call starts with the
            // other 60.
            const size_t n = std::min(size - done, pending_.size() - offset_);
            std::memcpy(data + done, pending_.data() + offset_, n);
            done += n;
            offset_ += n;
            if (offset_ == pending_.size()) {
                pending_.clear();
                offset_ = 0;
            }
        }
    }

private:
    void nextLine() {
        static const char* const kWords[] = {"texture", "icon",  "skin",   "layout", "button", "label",
                                             "sound",   "font",  "shader", "mesh",   "scene",  "frame",
                                             "player",  "level", "light",  "theme"};
        // One draw supplies the fields of a line, taken from bits that do not overlap: two name
        // words, the type from the first 8 words, a size from 0 to 4032 in steps of 64, and the
        // visible flag from bit 33.
        uint64_t v = 0;
        random_.fill(reinterpret_cast<char*>(&v), sizeof(v));
        char line[256];
        std::snprintf(line, sizeof(line),
                      "  {\"id\": %llu, \"name\": \"%s_%s\", \"type\": \"%s\", \"size\": %llu, \"visible\": %s},\n",
                      static_cast<unsigned long long>(line_++), kWords[v % 16], kWords[(v >> 8) % 16],
                      kWords[(v >> 16) % 8], static_cast<unsigned long long>((v >> 24) % 64 * 64),
                      (v >> 33) & 1 ? "true" : "false");
        pending_ = line;
    }

    RandomBytes random_;
    uint64_t line_ = 0;
    std::string pending_;
    size_t offset_ = 0;
};

class Md5 {
public:
    Md5() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        // The digest is fetched and initialised here, so an OpenSSL setup that refuses MD5 is
        // noticed before any content is written with this object.
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
            throw std::runtime_error("MD5 unavailable");
        }
    }
    void update(const char* data, size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
    // Finishes the digest, so it is called once and after the last update(). The result is 32
    // lowercase hex digits; %02x keeps the leading zero, so byte 10 becomes "0a".
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        std::string text;
        char pair[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
            text += pair;
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings a failed write to light; left to the stream's destructor, it would pass
    // unnoticed.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Escapes quotes and backslashes and passes other characters through, so ids, names and URLs must
// not contain control characters.
std::string escapeJson(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Package writeZipPackage(const std::string& wwwRoot, const std::string& urlBase, const std::string& id,
                        uint32_t count, uint64_t entrySize, uint64_t seed, Content content) {
    Package package;
    package.id = id;
    package.zip = true;
    package.path = wwwRoot + "/files/" + id + "_1.zip";
    package.url = urlBase + "/files/" + id + "_1.zip";
    fs::create_directories(wwwRoot + "/files");

    zipFile zip = zipOpen64(package.path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("zipOpen64 failed: " + package.path);
    RandomBytes random(seed);
    // The changed seed keeps the words of the text from being drawn from the same sequence as the
    // random bytes.
    TextLines text(seed ^ 0x5DEECE66Dull);
    const int level = content == Content::Random ? 1 : Z_DEFAULT_COMPRESSION;
    std::vector<char> block(kBlock);
    for (uint32_t i = 0; i < count; ++i) {
        char name[32];
        // The index is padded to three digits; from 1000 on names grow longer but stay distinct.
        std::snprintf(name, sizeof(name), "data/part_%03u.bin", i);
        zip_fileinfo info{};
        // The final 0 leaves zip64 off for the entry, so entrySize has to stay below 4 GiB.
        if (zipOpenNewFileInZip64(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level, 0) != ZIP_OK) {
            // The archive handle has no owner object, so each error path closes it before
            // throwing.
            zipClose(zip, nullptr);
            throw std::runtime_error(std::string("zipOpenNewFileInZip64 failed: ") + name);
        }
        Md5 md5;
        // A half-text entry: its first half random bytes, the rest text.
        const uint64_t randomBytes = content == Content::Random ? entrySize : entrySize / 2;
        for (uint64_t written = 0; written < entrySize;) {
            // A block ends at the border between the halves, so it holds one kind of content. A 3
            // MiB half-text entry is written as 1 and 0.5 MiB of random bytes, then 1 and 0.5 MiB
            // of text.
            const uint64_t limit = written < randomBytes ? randomBytes : entrySize;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, limit - written));
            if (written < randomBytes) {
                random.fill(block.data(), n);
            } else {
                text.fill(block.data(), n);
            }
            // Hashes the uncompressed bytes, because the inner digests are compared with the files
            // after unzipping.
            md5.update(block.data(), n);
            if (zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(n)) != ZIP_OK) {
                zipClose(zip, nullptr);
                throw std::runtime_error(std::string("zipWriteInFileInZip failed: ") + name);
            }
            written += n;
        }
        if (zipCloseFileInZip(zip) != ZIP_OK) {
            zipClose(zip, nullptr);
            throw std::runtime_error(std::string("zipCloseFileInZip failed: ") + name);
        }
        package.inner.push_back({name, md5.hex()});
    }
    // Closing writes the archive's central directory, so the size and digest of the package can be
    // taken only after this.
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("zipClose failed: " + package.path);
    package.size = fs::file_size(package.path);
    package.md5 = ToviUtil::md5File(package.path);
    return package;
}

Package writePlainPackage(const std::string& wwwRoot, const std::string& urlBase, const std::string& id, uint64_t size,
                          uint64_t seed) {
    Package package;
    package.id = id;
    package.path = wwwRoot + "/files/" + id + "_1.bin";
    package.url = urlBase + "/files/" + id + "_1.bin";
    package.size = size;
    fs::create_directories(wwwRoot + "/files");
    std::ofstream out(package.path, std::ios::binary | std::ios::trunc);
    RandomBytes random(seed);
    Md5 md5;
    std::vector<char> block(kBlock);
    for (uint64_t written = 0; written < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - written));
        random.fill(block.data(), n);
        // The file holds exactly these bytes, so hashing them here saves reading it back. With a
        // size of 0 the loop is skipped and the digest is that of empty input.
        md5.update(block.data(), n);
        out.write(block.data(), static_cast<std::streamsize>(n));
        written += n;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + package.path);
    package.md5 = md5.hex();
    return package;
}

std::string itemJson(const Package& package) {
    std::string inner;
    for (const InnerFile& file : package.inner) {
        // Builds "name":"digest" pairs with a comma before all but the first. A plain file has
        // none and ends up with an empty innerMd5 object.
        inner += std::string(inner.empty() ? "" : ",") + "\"" + escapeJson(file.name) + "\":\"" + file.md5 + "\"";
    }
    return "{\"id\":\"" + escapeJson(package.id) + "\",\"version\":" + std::to_string(package.version) +
           ",\"size\":" + std::to_string(package.size) + ",\"md5\":\"" + package.md5 + "\",\"downloadUrl\":\"" +
           escapeJson(package.url) + "\",\"innerMd5\":{" + inner + "}}";
}

void writeTree(const std::string& wwwRoot, const std::vector<Package>& packages) {
    const std::string tree = wwwRoot + "/" + kTreeFolder;
    std::string entries;
    for (const Package& package : packages) {
        const std::string item = itemJson(package);
        // The item goes in as a nested object, not as a quoted string, and is the same text as in
        // its own file, so both sources agree.
        entries += std::string(entries.empty() ? "" : ",") + "{\"key\":\"" + escapeJson(package.id) +
                   "\",\"value\":" + item + "}";
        // The id becomes a file name here and in the package writers, so it has to be usable as
        // one.
        writeText(tree + "/items/" + package.id + ".json", item);
    }
    writeText(tree + "/all.json", "{\"entries\":[" + entries + "]}");
}

void writeChecksumList(const std::string& path, const std::vector<ChecksumLine>& lines) {
    std::string text;
    // The two spaces are part of the format that md5sum -c reads.
    for (const ChecksumLine& line : lines) text += line.md5 + "  " + line.path + "\n";
    writeText(path, text);
}

}  // namespace e2ebench
