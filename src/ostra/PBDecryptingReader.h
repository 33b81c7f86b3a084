#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ostra/AesCfbCipher.h"
#include "ostra/CipherStatus.h"
#include "ostra/ValueBuffer.h"

namespace ostra {

// Reads an encrypted payload as PBReader reads a plain one (the same exceptions and texts),
// decrypting ahead into its own buffer in whole blocks where it can. Positions are payload
// offsets. The plaintext from the start of the record being read (see readKey) is kept, so the
// cipher status at that start can be had after its header was read.
class PBDecryptingReader {
public:
    // Payload bytes [0, size); the stream stands at `status` at offset `start` (0, or the start of
    // a partial load). Decrypts with a clone of `cipher` (sharing its key schedules).
    PBDecryptingReader(const void* payload, size_t size, const AesCfbCipher& cipher, const CipherStatus& status,
                       size_t start = 0);

    PBDecryptingReader(const PBDecryptingReader&) = delete;
    PBDecryptingReader& operator=(const PBDecryptingReader&) = delete;

    uint8_t readRawByte();
    // 1 to 10 bytes; at most 5 form the value, up to 5 more are dropped.
    int32_t readVarint32();
    bool readBool() { return readVarint32() != 0; }
    int32_t readInt32() { return readVarint32(); }
    // 8 bytes, little-endian binary64.
    double readDouble();

    // varint32 n, then n bytes as an owned copy of the plaintext.
    ValueBuffer readData();
    std::string readString();
    // n plain bytes without a prefix, as an owned copy.
    ValueBuffer readRawData(size_t n);

    // A record's key (varint32 n, n bytes). Marks the record's start (the position before the
    // varint) as the earliest offset statusAt() must still answer for, and gives the key size.
    std::string readKey(size_t& recordOffset);
    // A value-length varint, checked against the bytes left; the value bytes are not consumed.
    size_t readValueLength() { return readLength(); }

    // Advances by n without decrypting what lies beyond the decrypted bytes; throws "OutOfSpace"
    // (position unchanged) past the end. Skipping past the decrypted bytes forgets the kept plaintext.
    void seek(size_t n);

    // The cipher status at `offset`, for offsets from the marked record start (or the reader's
    // start) up to the decrypted end; false outside that window.
    bool statusAt(size_t offset, CipherStatus& status) const;

    bool isAtEnd() const { return m_position >= m_size; }
    size_t position() const { return m_position; }
    size_t size() const { return m_size; }
    size_t bytesLeft() const { return m_position >= m_size ? 0 : m_size - m_position; }

private:
    // Decrypts on to at least `end` (at most the payload's end); the caller checked the size.
    void decryptThrough(size_t end);
    const uint8_t* plainAt(size_t offset) const { return m_plain.data() + (offset - m_plainOffset); }
    size_t decryptedEnd() const { return m_plainOffset + m_plain.size(); }
    size_t readLength();

    const uint8_t* m_payload;
    size_t m_size;
    size_t m_position;
    AesCfbCipher m_cipher;       // stands at decryptedEnd()
    std::vector<uint8_t> m_plain;  // plaintext of [m_plainOffset, decryptedEnd())
    size_t m_plainOffset;
    size_t m_mark;  // earliest offset whose plaintext is kept
};

}  // namespace ostra
