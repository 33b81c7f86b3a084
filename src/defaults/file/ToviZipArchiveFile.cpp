#include "defaults/file/ToviZipArchiveFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform = tovi::platform;

namespace {

// One minizip reader's place in the archive; the file itself is shared. minizip reads headers a
// byte or two at a time, so small reads come from a block read ahead of them, as from a standard
// stream; large ones (an entry's data) go to the file directly.
struct Stream {
    static constexpr size_t kBlock = 16 * 1024;

    explicit Stream(const ToviZipArchiveFile* a) : archive(a) {}

    const ToviZipArchiveFile* archive;
    uint64_t position = 0;
    bool failed = false;
    std::vector<unsigned char> block = std::vector<unsigned char>(kBlock);
    uint64_t blockStart = 0;  // file offset of block[0]
    size_t blockSize = 0;     // valid bytes in block
};

// minizip's "file name" is the archive object itself: it never opens a path.
voidpf ZCALLBACK openStream(voidpf, const void* archive, int) {
    return new Stream(static_cast<const ToviZipArchiveFile*>(archive));
}

uLong ZCALLBACK readStream(voidpf, voidpf stream, void* buffer, uLong size) {
    Stream* s = static_cast<Stream*>(stream);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        if (s->position >= s->blockStart && s->position < s->blockStart + s->blockSize) {
            const size_t at = static_cast<size_t>(s->position - s->blockStart);
            const size_t take = std::min<size_t>(size - done, s->blockSize - at);
            std::memcpy(out + done, s->block.data() + at, take);
            done += take;
            s->position += take;
            continue;
        }
        const size_t rest = size - done;
        if (rest >= Stream::kBlock) {
            const int64_t n = s->archive->readAt(s->position, out + done, rest);
            if (n < 0) {
                s->failed = true;
                break;
            }
            done += static_cast<size_t>(n);
            s->position += static_cast<uint64_t>(n);
            break;  // fewer than asked only at the end of the file
        }
        const int64_t n = s->archive->readAt(s->position, s->block.data(), s->block.size());
        if (n < 0) {
            s->failed = true;
            break;
        }
        s->blockStart = s->position;
        s->blockSize = static_cast<size_t>(n);
        if (n == 0) break;
    }
    return static_cast<uLong>(done);
}

uLong ZCALLBACK writeStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK tellStream(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->position; }

// Like a standard stream: a position past the end is allowed (reads there give nothing), one
// before the start is not.
long ZCALLBACK seekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    Stream* s = static_cast<Stream*>(stream);
    uint64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            base = 0;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = s->position;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            base = s->archive->size();
            break;
        default:
            return -1;
    }
    // minizip passes a backward move from the end as the unsigned form of a negative offset.
    const uint64_t target = base + offset;
    if (static_cast<int64_t>(target) < 0) return -1;
    s->position = target;
    return 0;
}

int ZCALLBACK closeStream(voidpf, voidpf stream) {
    delete static_cast<Stream*>(stream);
    return 0;
}

int ZCALLBACK streamError(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->failed ? 1 : 0; }

uint32_t littleEndian32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t littleEndian16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::unique_ptr<ToviZipArchiveFile> ToviZipArchiveFile::open(const std::string& path) {
    platform::FileHandle file = platform::openForReading(path, nullptr);
    if (file == platform::kInvalidFile) return nullptr;
    uint64_t size = 0;
    if (!platform::fileSize(file, &size, nullptr)) {
        platform::closeFile(file, nullptr);
        return nullptr;
    }
    return std::unique_ptr<ToviZipArchiveFile>(new ToviZipArchiveFile(file, size));
}

ToviZipArchiveFile::~ToviZipArchiveFile() { platform::closeFile(file_, nullptr); }

unzFile ToviZipArchiveFile::openZip() const {
    zlib_filefunc64_def functions;
    functions.zopen64_file = openStream;
    functions.zread_file = readStream;
    functions.zwrite_file = writeStream;
    functions.ztell64_file = tellStream;
    functions.zseek64_file = seekStream;
    functions.zclose_file = closeStream;
    functions.zerror_file = streamError;
    functions.opaque = nullptr;
    return unzOpen2_64(this, &functions);
}

int64_t ToviZipArchiveFile::readAt(uint64_t offset, void* buffer, size_t size) const {
    return platform::readFileAt(file_, offset, buffer, size);
}

// minizip 1.1 cannot open an archive whose end record sits at offset 0, which is exactly the
// archive without entries. Recognise that record (optionally followed by its comment) ourselves.
bool ToviZipArchiveFile::isBareEmptyArchive() const {
    constexpr size_t kRecordSize = 22;
    constexpr size_t kMaxSize = kRecordSize + 0xFFFF;
    if (size_ < kRecordSize || size_ > kMaxSize) return false;
    std::vector<unsigned char> bytes(static_cast<size_t>(size_) + 1);
    const int64_t total = readAt(0, bytes.data(), bytes.size());
    if (total < static_cast<int64_t>(kRecordSize) || total > static_cast<int64_t>(kMaxSize)) return false;
    const unsigned char* r = bytes.data();
    return littleEndian32(r) == 0x06054b50 && littleEndian16(r + 4) == 0 && littleEndian16(r + 6) == 0 &&
           littleEndian16(r + 8) == 0 && littleEndian16(r + 10) == 0 && littleEndian32(r + 12) == 0 &&
           littleEndian32(r + 16) == 0 && littleEndian16(r + 20) == total - static_cast<int64_t>(kRecordSize);
}
