#include "ostra/PBDecryptingReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ostra {

namespace {

constexpr size_t kInitialBuffer = 32;

}  // namespace

PBDecryptingReader::PBDecryptingReader(const void* payload, size_t size, const AesCfbCipher& cipher,
                                       const CipherStatus& status, size_t start)
    : m_payload(static_cast<const uint8_t*>(payload)),
      m_size(size),
      m_position(start),
      m_cipher(cipher, status),
      m_plainOffset(start),
      m_mark(start) {
    m_plain.reserve(kInitialBuffer);
}

void PBDecryptingReader::decryptThrough(size_t end) {
    const size_t oldEnd = decryptedEnd();
    if (end <= oldEnd) {
        return;
    }
    // Run on to the next block boundary of the stream, so later steps are whole blocks.
    const size_t streamPosition = static_cast<size_t>(m_cipher.position());
    const size_t partial = (streamPosition + (end - oldEnd)) % kCipherBlockSize;
    const size_t target = std::min(m_size, end + (partial == 0 ? 0 : kCipherBlockSize - partial));

    // Plaintext before the record being read is needed no more.
    const size_t keep = std::min(m_mark, m_position);
    if (keep > m_plainOffset) {
        m_plain.erase(m_plain.begin(), m_plain.begin() + static_cast<std::ptrdiff_t>(keep - m_plainOffset));
        m_plainOffset = keep;
    }
    const size_t kept = m_plain.size();
    m_plain.resize(kept + (target - oldEnd));
    if (!m_cipher.decrypt(m_payload + oldEnd, m_plain.data() + kept, target - oldEnd)) {
        m_plain.resize(kept);
        throw std::runtime_error("fail to decrypt");
    }
}

uint8_t PBDecryptingReader::readRawByte() {
    if (m_position >= m_size) {
        throw std::out_of_range("reach end, m_position: " + std::to_string(m_position) +
                                ", m_size: " + std::to_string(m_size));
    }
    decryptThrough(m_position + 1);
    return *plainAt(m_position++);
}

int32_t PBDecryptingReader::readVarint32() {
    uint8_t byte = readRawByte();
    if (byte < 0x80) {
        return byte;
    }
    uint32_t result = byte & 0x7Fu;
    for (int shift = 7; shift < 35; shift += 7) {
        byte = readRawByte();
        result |= static_cast<uint32_t>(byte & 0x7Fu) << shift;
        if (byte < 0x80) {
            return static_cast<int32_t>(result);
        }
    }
    // The fifth byte still went on: the rest of a 64-bit varint, dropped.
    for (int i = 0; i < 5; ++i) {
        if (readRawByte() < 0x80) {
            return static_cast<int32_t>(result);
        }
    }
    throw std::invalid_argument("InvalidProtocolBuffer malformed varint32");
}

double PBDecryptingReader::readDouble() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits |= static_cast<uint64_t>(readRawByte()) << (8 * i);
    }
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

size_t PBDecryptingReader::readLength() {
    const int32_t length = readVarint32();
    if (length < 0) {
        throw std::length_error("InvalidProtocolBuffer negativeSize");
    }
    if (static_cast<size_t>(length) > bytesLeft()) {
        throw std::out_of_range("InvalidProtocolBuffer truncatedMessage");
    }
    return static_cast<size_t>(length);
}

ValueBuffer PBDecryptingReader::readRawData(size_t n) {
    if (n > bytesLeft()) {
        throw std::out_of_range("InvalidProtocolBuffer truncatedMessage");
    }
    decryptThrough(m_position + n);
    ValueBuffer data(plainAt(m_position), n, ValueBuffer::CopyMode::Copy);
    m_position += n;
    return data;
}

ValueBuffer PBDecryptingReader::readData() { return readRawData(readLength()); }

std::string PBDecryptingReader::readString() {
    const size_t length = readLength();
    decryptThrough(m_position + length);
    std::string text(reinterpret_cast<const char*>(plainAt(m_position)), length);
    m_position += length;
    return text;
}

std::string PBDecryptingReader::readKey(size_t& recordOffset) {
    recordOffset = m_position;
    m_mark = m_position;
    return readString();
}

void PBDecryptingReader::seek(size_t n) {
    if (n > bytesLeft()) {
        throw std::out_of_range("OutOfSpace");
    }
    const size_t target = m_position + n;
    const size_t end = decryptedEnd();
    if (target > end) {
        // Only the ciphertext matters for what follows; nothing before it is kept.
        if (!m_cipher.skip(m_payload + end, target - end)) {
            throw std::runtime_error("fail to decrypt");
        }
        m_plain.clear();
        m_plainOffset = target;
        m_mark = target;
    }
    m_position = target;
}

bool PBDecryptingReader::statusAt(size_t offset, CipherStatus& status) const {
    const size_t end = decryptedEnd();
    if (offset < m_plainOffset || offset > end) {
        return false;
    }
    const size_t length = end - offset;
    return m_cipher.rewindStatus(m_payload + offset, length == 0 ? nullptr : plainAt(offset), length, status);
}

}  // namespace ostra
