#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostra {

// The record at offset 0 of a store's meta file (the data file's path + ".crc"). On disk it is
// 112 bytes, every integer little-endian; the rest of the meta page stays zero.
struct MetaRecord {
    static constexpr size_t kSize = 112;
    static constexpr size_t kIvSize = 16;
    static constexpr size_t kReservedSize = 64;

    // Byte offsets of the fields inside the record.
    static constexpr size_t kCrcDigestOffset = 0;
    static constexpr size_t kVersionOffset = 4;
    static constexpr size_t kSequenceOffset = 8;
    static constexpr size_t kCipherIvOffset = 12;
    static constexpr size_t kActualSizeOffset = 28;
    static constexpr size_t kLastActualSizeOffset = 32;
    static constexpr size_t kLastActualCrcOffset = 36;
    static constexpr size_t kReservedOffset = 40;
    static constexpr size_t kFlagsOffset = 104;

    // Versions: 0 new file, 1 sequence, 2 vector, 3 actual size and last-confirmed pair, 4 flags.
    static constexpr uint32_t kVersionSequence = 1;
    static constexpr uint32_t kVersionRandomIv = 2;
    static constexpr uint32_t kVersionActualSize = 3;
    static constexpr uint32_t kVersionFlags = 4;
    // 6 and above never existed; such a record is treated as version 3 without flags.
    static constexpr uint32_t kVersionSpecious = 6;

    static constexpr uint64_t kFlagKeyExpiry = 1;

    uint32_t m_crcDigest = 0;
    uint32_t m_version = 0;
    uint32_t m_sequence = 0;
    uint8_t m_cipherIv[kIvSize] = {};
    uint32_t m_actualSize = 0;
    uint32_t m_lastActualSize = 0;
    uint32_t m_lastActualCRC = 0;
    uint8_t m_reserved[kReservedSize] = {};
    uint64_t m_flags = 0;

    // Serialised field by field, so the layout does not depend on the host's byte order.
    void encode(uint8_t* out) const {
        put32(out + kCrcDigestOffset, m_crcDigest);
        put32(out + kVersionOffset, m_version);
        put32(out + kSequenceOffset, m_sequence);
        std::memcpy(out + kCipherIvOffset, m_cipherIv, kIvSize);
        put32(out + kActualSizeOffset, m_actualSize);
        put32(out + kLastActualSizeOffset, m_lastActualSize);
        put32(out + kLastActualCrcOffset, m_lastActualCRC);
        std::memcpy(out + kReservedOffset, m_reserved, kReservedSize);
        for (size_t i = 0; i < 8; ++i) out[kFlagsOffset + i] = static_cast<uint8_t>(m_flags >> (8 * i));
    }

    static MetaRecord decode(const uint8_t* in) {
        MetaRecord record;
        record.m_crcDigest = get32(in + kCrcDigestOffset);
        record.m_version = get32(in + kVersionOffset);
        record.m_sequence = get32(in + kSequenceOffset);
        std::memcpy(record.m_cipherIv, in + kCipherIvOffset, kIvSize);
        record.m_actualSize = get32(in + kActualSizeOffset);
        record.m_lastActualSize = get32(in + kLastActualSizeOffset);
        record.m_lastActualCRC = get32(in + kLastActualCrcOffset);
        std::memcpy(record.m_reserved, in + kReservedOffset, kReservedSize);
        record.m_flags = 0;
        for (size_t i = 0; i < 8; ++i) record.m_flags |= static_cast<uint64_t>(in[kFlagsOffset + i]) << (8 * i);
        return record;
    }

    bool operator==(const MetaRecord& other) const {
        uint8_t a[kSize];
        uint8_t b[kSize];
        encode(a);
        other.encode(b);
        return std::memcmp(a, b, kSize) == 0;
    }
    bool operator!=(const MetaRecord& other) const { return !(*this == other); }

    static void put32(uint8_t* out, uint32_t value) {
        out[0] = static_cast<uint8_t>(value);
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value >> 16);
        out[3] = static_cast<uint8_t>(value >> 24);
    }
    static uint32_t get32(const uint8_t* in) {
        return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
               (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
    }
};

static_assert(MetaRecord::kFlagsOffset + 8 == MetaRecord::kSize, "the meta record is 112 bytes");
static_assert(MetaRecord::kReservedOffset + MetaRecord::kReservedSize == MetaRecord::kFlagsOffset,
              "reserved bytes end where the flags begin");

}  // namespace ostra
