#include "defaults/file/ToviZipEntryWriter.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

namespace platform = tovi::platform;

namespace {

// Large blocks: few system calls per entry, and ISA-L keeps its history between calls by copying
// it, which a large output block pays for rarely. Per lane, so memory grows with threads only, and
// a lane's blocks grow only as far as its entries need.
constexpr size_t kInputBlock = 256 * 1024;
constexpr size_t kOutputBlock = 512 * 1024;
constexpr size_t kSmallestBlock = 16 * 1024;

// Sizes the block for an entry of `size` bytes, within the smallest and the largest block.
void fit(std::vector<unsigned char>& block, uint64_t size, size_t largest) {
    const size_t wanted = static_cast<size_t>(std::max<uint64_t>(kSmallestBlock, std::min<uint64_t>(size, largest)));
    if (block.size() < wanted) block.resize(wanted);
}

constexpr uLong kMethodStored = 0;
constexpr uLong kMethodDeflate = 8;

// Codes of the extraction's errors that an entry's content can end with.
constexpr int kEntryUnreadable = 5;
constexpr int kOutputFailed = 6;

std::atomic<uint64_t> retries{0};

}  // namespace

struct ToviZipEntryWriter::Lane {
    ~Lane() {
        if (zip) unzClose(zip);
        if (stream) inflateEnd(stream.get());
    }
    unzFile zip = nullptr;  // opened when the lane first needs it
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    std::unique_ptr<inflate_state> inflater;
    std::unique_ptr<z_stream> stream;  // zlib's raw inflate, initialised once
};

ToviZipEntryWriter::ToviZipEntryWriter(const ToviZipArchiveFile& archive, ToviZipInflater inflater)
    : archive_(archive), inflater_(inflater) {}

ToviZipEntryWriter::~ToviZipEntryWriter() = default;

std::unique_ptr<ToviZipEntryWriter::Lane> ToviZipEntryWriter::takeLane() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<Lane> lane = std::move(idle_.back());
            idle_.pop_back();
            return lane;
        }
    }
    return std::make_unique<Lane>();
}

void ToviZipEntryWriter::giveBack(std::unique_ptr<Lane> lane) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(lane));
}

int ToviZipEntryWriter::write(ToviZipEntryJob& job) {
    std::unique_ptr<Lane> lane = takeLane();
    fit(lane->output, job.uncompressedSize, kOutputBlock);
    int result = 0;
    if (inflater_ == ToviZipInflater::Minizip) {
        result = writeWithMinizip(*lane, job);
    } else if (!writeDirect(*lane, job)) {
        retries.fetch_add(1, std::memory_order_relaxed);
        // Whatever the direct attempt wrote goes: the file starts again empty.
        result = platform::setFileSize(job.output, 0, nullptr) ? writeWithMinizip(*lane, job) : kOutputFailed;
    }
    // A failed close (a full disk on a delayed write) loses data just as a failed write does, and
    // is reported before any fault of the entry's content, as when the entry is read in one pass.
    if (!platform::closeFile(job.output, nullptr)) result = kOutputFailed;
    job.output = platform::kInvalidFile;
    giveBack(std::move(lane));
    return result;
}

uint64_t ToviZipEntryWriter::retriesForTesting() { return retries.load(); }

// The entry read as the one-thread extraction reads it: minizip's reads, zlib's inflate, its
// checksum test at the close, then the recorded size. A write failure ends the entry first.
int ToviZipEntryWriter::writeWithMinizip(Lane& lane, ToviZipEntryJob& job) {
    if (!lane.zip) lane.zip = archive_.openZip();
    // The archive was read up to this entry already, so these fail only when the file does now.
    if (!lane.zip || unzGoToFilePos64(lane.zip, &job.position) != UNZ_OK || unzOpenCurrentFile(lane.zip) != UNZ_OK) {
        return kEntryUnreadable;
    }
    bool readFailed = false;
    uint64_t size = 0;
    for (;;) {
        int n = unzReadCurrentFile(lane.zip, lane.output.data(), static_cast<unsigned>(lane.output.size()));
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        if (!platform::writeAllAt(job.output, size, lane.output.data(), static_cast<size_t>(n), nullptr)) {
            unzCloseCurrentFile(lane.zip);
            return kOutputFailed;
        }
        size += static_cast<uint64_t>(n);
    }
    const bool checksumFailed = unzCloseCurrentFile(lane.zip) != UNZ_OK;
    if (readFailed || checksumFailed || size != job.uncompressedSize) return kEntryUnreadable;
    return 0;
}

bool ToviZipEntryWriter::writeDirect(Lane& lane, ToviZipEntryJob& job) {
    // minizip reads the recorded compressed size in blocks of its own and fails at a block that
    // passes the end of the file; with every stored byte inside the file no read of it can fail.
    if (job.dataOffset > archive_.size() || job.compressedSize > archive_.size() - job.dataOffset) return false;
    // A stored entry is copied up to the smaller of its two recorded sizes; only equal ones are simple.
    if (job.method == kMethodStored && job.compressedSize != job.uncompressedSize) return false;
    if (job.method != kMethodStored && job.method != kMethodDeflate) return false;
    fit(lane.input, job.compressedSize, kInputBlock);

    uint64_t read = 0;  // of the stored bytes
    uint64_t written = 0;
    uint32_t crc = 0;
    auto readMore = [&](size_t* got) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(lane.input.size(), job.compressedSize - read));
        const int64_t n = archive_.readAt(job.dataOffset + read, lane.input.data(), want);
        if (n != static_cast<int64_t>(want)) return false;
        read += want;
        *got = want;
        return true;
    };
    auto emit = [&](const unsigned char* data, size_t size) {
        if (size > job.uncompressedSize - written) return false;
        crc = crc32_gzip_refl(crc, data, size);
        if (!platform::writeAllAt(job.output, written, data, size, nullptr)) return false;
        written += size;
        return true;
    };

    if (job.method == kMethodStored) {
        while (read < job.compressedSize) {
            size_t got = 0;
            if (!readMore(&got) || !emit(lane.input.data(), got)) return false;
        }
        return written == job.uncompressedSize && crc == job.crc;
    }

    if (inflater_ == ToviZipInflater::Zlib) {
        if (!lane.stream) {
            auto stream = std::make_unique<z_stream>();
            if (inflateInit2(stream.get(), -MAX_WBITS) != Z_OK) return false;
            lane.stream = std::move(stream);
        } else if (inflateReset(lane.stream.get()) != Z_OK) {
            return false;
        }
        z_stream& stream = *lane.stream;
        stream.avail_in = 0;
        for (;;) {
            if (stream.avail_in == 0 && read < job.compressedSize) {
                size_t got = 0;
                if (!readMore(&got)) return false;
                stream.next_in = lane.input.data();
                stream.avail_in = static_cast<uInt>(got);
            }
            stream.next_out = lane.output.data();
            stream.avail_out = static_cast<uInt>(lane.output.size());
            const int rc = inflate(&stream, Z_NO_FLUSH);
            const size_t produced = lane.output.size() - stream.avail_out;
            if (produced > 0 && !emit(lane.output.data(), produced)) return false;
            if (rc == Z_STREAM_END) break;
            // Damage, or a stream that ends before its final block: not for this decoding to say.
            if (rc != Z_OK) return false;
        }
        return written == job.uncompressedSize && crc == job.crc;
    }

    if (!lane.inflater) lane.inflater = std::make_unique<inflate_state>();
    inflate_state& state = *lane.inflater;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    state.avail_in = 0;
    while (state.block_state != ISAL_BLOCK_FINISH) {
        if (state.avail_in == 0 && read < job.compressedSize) {
            size_t got = 0;
            if (!readMore(&got)) return false;
            state.next_in = lane.input.data();
            state.avail_in = static_cast<uint32_t>(got);
        }
        const uint32_t inBefore = state.avail_in;
        state.next_out = lane.output.data();
        state.avail_out = static_cast<uint32_t>(lane.output.size());
        if (isal_inflate(&state) != ISAL_DECOMP_OK) return false;
        const size_t produced = lane.output.size() - state.avail_out;
        if (produced > 0 && !emit(lane.output.data(), produced)) return false;
        // The stream ends before its final block, or the decoder is stuck: not for ISA-L to say.
        if (produced == 0 && state.avail_in == inBefore && state.block_state != ISAL_BLOCK_FINISH) return false;
    }
    return written == job.uncompressedSize && crc == job.crc;
}
