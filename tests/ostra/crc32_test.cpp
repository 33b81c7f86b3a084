#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostra/Crc32.h"

namespace {

using ostra::crc32Update;

uint32_t zlibCrc(uint32_t seed, const uint8_t* data, size_t length) {
    return static_cast<uint32_t>(::crc32(seed, data, static_cast<uInt>(length)));
}

// Bytes that are not a repeating pattern, so a wrong fold or a wrong tail shows.
std::vector<uint8_t> noise(size_t length) {
    std::vector<uint8_t> bytes(length);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// The files already on disk carry CRCs that zlib computed: every length, alignment and way of
// splitting must give the same value.
TEST(Crc32Test, MatchesZlibForEveryLengthAlignmentAndSplit) {
    const std::vector<uint8_t> data = noise(70000);
    EXPECT_EQ(crc32Update(0, data.data(), 0), 0u);
    EXPECT_EQ(crc32Update(0x12345678u, data.data(), 0), 0x12345678u);
    // Short lengths hit the byte-wise head and tail; the long ones the folding loops.
    std::vector<size_t> lengths;
    for (size_t length = 1; length <= 300; ++length) lengths.push_back(length);
    for (size_t length : {511, 512, 513, 1023, 4096, 16383, 16384, 16385, 65536, 69990}) lengths.push_back(length);
    for (const size_t length : lengths) {
        for (const size_t start : {0, 1, 3, 7}) {
            SCOPED_TRACE("length " + std::to_string(length) + " from " + std::to_string(start));
            const uint8_t* bytes = data.data() + start;
            const uint32_t expected = zlibCrc(0, bytes, length);
            ASSERT_EQ(crc32Update(0, bytes, length), expected);
            // Chained: a record at a time, as appends extend the payload's CRC.
            for (const size_t cut : {size_t{1}, length / 3, length / 2, length - 1}) {
                if (cut == 0 || cut >= length) continue;
                const uint32_t head = crc32Update(0, bytes, cut);
                ASSERT_EQ(head, zlibCrc(0, bytes, cut));
                ASSERT_EQ(crc32Update(head, bytes + cut, length - cut), expected) << "cut at " << cut;
            }
        }
    }
}

TEST(Crc32Test, KnownValues) {
    struct Case {
        const char* text;
        uint32_t crc;
    };
    for (const Case& c : {Case{"a", 0xe8b7be43u}, Case{"123456789", 0xcbf43926u},
                          Case{"The quick brown fox jumps over the lazy dog", 0x414fa339u}}) {
        const std::string text = c.text;
        EXPECT_EQ(crc32Update(0, text.data(), text.size()), c.crc) << c.text;
    }
}

}  // namespace
