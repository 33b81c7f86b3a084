#include "ostra/PBReader.h"

#include <cstring>
#include <stdexcept>

namespace ostra {

namespace {
// A record whose key or header does not fit a locator's 16-bit fields (or whose offsets pass 32
// bits) cannot be located; it is refused rather than wrapped.
constexpr const char* kSizeTooLarge = "InvalidProtocolBuffer sizeTooLarge";
}  // namespace

uint8_t PBReader::readRawByte() {
    if (m_position < m_size) return m_ptr[m_position++];
    throw std::out_of_range("reach end, m_position: " + std::to_string(m_position) +
                            ", m_size: " + std::to_string(m_size));
}

int32_t PBReader::readVarint32() {
    uint8_t byte = readRawByte();
    if (byte < 0x80) return byte;
    uint32_t result = byte & 0x7f;
    for (int shift = 7; shift <= 21; shift += 7) {
        byte = readRawByte();
        if (byte < 0x80) return static_cast<int32_t>(result | (static_cast<uint32_t>(byte) << shift));
        result |= static_cast<uint32_t>(byte & 0x7f) << shift;
    }
    // The fifth byte: only its low four bits fit 32 bits.
    byte = readRawByte();
    result |= static_cast<uint32_t>(byte) << 28;
    if (byte >= 0x80) {
        // The rest of a 64-bit varint (a sign-extended negative): read and dropped.
        int more = 0;
        for (; more < 5; ++more) {
            if (readRawByte() < 0x80) break;
        }
        if (more == 5) throw std::invalid_argument("InvalidProtocolBuffer malformed varint32");
    }
    return static_cast<int32_t>(result);
}

double PBReader::readDouble() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(readRawByte()) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

size_t PBReader::readLength(bool exactly) {
    const int32_t length = readVarint32();
    if (length < 0) throw std::length_error("InvalidProtocolBuffer negativeSize");
    const size_t size = static_cast<size_t>(length);
    const size_t left = bytesLeft();
    if (exactly ? size != left : size > left) throw std::out_of_range("InvalidProtocolBuffer truncatedMessage");
    return size;
}

ValueBuffer PBReader::readData(bool copy, bool exactly) {
    const size_t size = readLength(exactly);
    ValueBuffer data(m_ptr + m_position, size, copy ? ValueBuffer::CopyMode::Copy : ValueBuffer::CopyMode::NoCopy);
    m_position += size;
    return data;
}

std::string PBReader::readString() {
    const size_t size = readLength(false);
    std::string value(reinterpret_cast<const char*>(m_ptr + m_position), size);
    m_position += size;
    return value;
}

void PBReader::readString(std::string& output) {
    const size_t size = readLength(false);
    output.assign(reinterpret_cast<const char*>(m_ptr + m_position), size);
    m_position += size;
}

std::string PBReader::readKeyInto(ValueLocator& locator) { return std::string(readKeyViewInto(locator)); }

std::string_view PBReader::readKeyViewInto(ValueLocator& locator) {
    const size_t offset = m_position;
    if (offset > UINT32_MAX) throw std::length_error(kSizeTooLarge);
    const size_t size = readLength(false);
    if (size > UINT16_MAX) throw std::length_error(kSizeTooLarge);
    locator.m_offset = static_cast<uint32_t>(offset);
    locator.m_keySize = static_cast<uint16_t>(size);
    std::string_view key(reinterpret_cast<const char*>(m_ptr + m_position), size);
    m_position += size;
    return key;
}

void PBReader::readValueInto(ValueLocator& locator) {
    const size_t size = readLength(false);
    const size_t headerSize = m_position - locator.m_offset;
    if (headerSize > UINT16_MAX || m_position + size > UINT32_MAX) throw std::length_error(kSizeTooLarge);
    locator.m_valueSize = static_cast<uint32_t>(size);
    locator.m_headerSize = static_cast<uint16_t>(headerSize);
    m_position += size;
}

void PBReader::seek(size_t n) {
    if (n > bytesLeft()) throw std::out_of_range("OutOfSpace");
    m_position += n;
}

}  // namespace ostra
