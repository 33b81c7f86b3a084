#include "ostra/PBWriter.h"

#include <cstring>
#include <stdexcept>

#include "ostra/MemoryFile.h"

namespace ostra {

namespace {
constexpr const char* kFaultText = "fault writing mapped memory";
}  // namespace

void PBWriter::writeSmall(const uint8_t* bytes, size_t length) {
    const size_t room = spaceLeft();
    const size_t fitting = length < room ? length : room;
    if (fitting > 0) {
        if (!memcpyGuarded(m_ptr + m_position, bytes, fitting)) throw std::runtime_error(kFaultText);
        m_position += fitting;
    }
    if (fitting < length) {
        // A number cut by the end: the bytes that fitted stay written.
        throw std::out_of_range("m_position: " + std::to_string(m_position) + " m_size: " + std::to_string(m_size));
    }
}

void PBWriter::writeRawByte(uint8_t value) { writeSmall(&value, 1); }

void PBWriter::writeVarint32(int32_t value) {
    uint8_t bytes[5];
    size_t length = 0;
    uint32_t bits = static_cast<uint32_t>(value);
    while (bits >= 0x80) {
        bytes[length++] = static_cast<uint8_t>((bits & 0x7f) | 0x80);
        bits >>= 7;
    }
    bytes[length++] = static_cast<uint8_t>(bits);
    writeSmall(bytes, length);
}

void PBWriter::writeVarint64(int64_t value) {
    uint8_t bytes[10];
    size_t length = 0;
    uint64_t bits = static_cast<uint64_t>(value);
    while (bits >= 0x80) {
        bytes[length++] = static_cast<uint8_t>((bits & 0x7f) | 0x80);
        bits >>= 7;
    }
    bytes[length++] = static_cast<uint8_t>(bits);
    writeSmall(bytes, length);
}

void PBWriter::writeInt32(int32_t value) {
    if (value >= 0) {
        writeVarint32(value);
    } else {
        writeVarint64(static_cast<int64_t>(value));
    }
}

void PBWriter::writeFixed32(uint32_t value) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    writeSmall(bytes, sizeof(bytes));
}

void PBWriter::writeDouble(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    writeSmall(bytes, sizeof(bytes));
}

void PBWriter::checkRoom(size_t length) const {
    if (m_position > m_size || length > m_size - m_position) {
        throw std::out_of_range("m_position: " + std::to_string(m_position) + ", numberOfBytes: " +
                                std::to_string(length) + ", m_size: " + std::to_string(m_size));
    }
}

void PBWriter::writeRawData(const void* data, size_t length) {
    checkRoom(length);
    if (!memcpyGuarded(m_ptr + m_position, data, length)) {
        // The mapping lost its backing (another process shrank the file): what was copied is not
        // trustworthy, so the write fails instead of advancing.
        throw std::runtime_error(kFaultText);
    }
    m_position += length;
}

void PBWriter::writeData(const ValueBuffer& data) {
    if (data.length() > static_cast<size_t>(INT32_MAX)) throw std::length_error("value too large for a varint32 length");
    writeVarint32(static_cast<int32_t>(data.length()));
    writeRawData(data.getPtr(), data.length());
}

void PBWriter::writeString(const std::string& value) {
    if (value.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("value too large for a varint32 length");
    writeVarint32(static_cast<int32_t>(value.size()));
    writeRawData(value.data(), value.size());
}

void PBWriter::seek(size_t n) {
    m_position += n;
    if (m_position > m_size) throw std::out_of_range("OutOfSpace");
}

}  // namespace ostra
