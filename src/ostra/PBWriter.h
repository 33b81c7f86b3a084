#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ostra/ValueBuffer.h"

namespace ostra {

// Position-based writing over a buffer or the mapped payload; never writes past m_size. Running out
// of room throws std::out_of_range with the coder's fixed texts. Every write goes through the
// guarded copy: a fault while touching mapped memory (another process shrank the file) throws
// std::runtime_error ("fault writing mapped memory") with the position unchanged, so the caller
// fails without publishing.
class PBWriter {
public:
    PBWriter(void* data, size_t size) : m_ptr(static_cast<uint8_t*>(data)), m_size(size) {}
    explicit PBWriter(ValueBuffer& buffer) : PBWriter(buffer.getPtr(), buffer.length()) {}

    void writeRawByte(uint8_t value);
    void writeBool(bool value) { writeRawByte(value ? 1 : 0); }
    // Low 7-bit group first. writeVarint32 writes the unsigned 32-bit pattern of its argument.
    void writeVarint32(int32_t value);
    void writeUInt32(uint32_t value) { writeVarint32(static_cast<int32_t>(value)); }
    void writeVarint64(int64_t value);
    // varint32 when >= 0, else the 64-bit sign extension (10 bytes).
    void writeInt32(int32_t value);
    void writeFixed32(uint32_t value);
    // 8 bytes, little-endian binary64.
    void writeDouble(double value);

    // The bytes without a prefix.
    void writeRawData(const ValueBuffer& data) { writeRawData(data.getPtr(), data.length()); }
    void writeRawData(const void* data, size_t length);
    // varint32 length, then the bytes.
    void writeData(const ValueBuffer& data);
    void writeString(const std::string& value);

    // Advances by n; throws "OutOfSpace" past the end (the position stays advanced).
    void seek(size_t n);
    void setPosition(size_t position) { m_position = position; }
    size_t spaceLeft() const { return m_position >= m_size ? 0 : m_size - m_position; }
    uint8_t* writePointer() const { return m_ptr + m_position; }
    size_t position() const { return m_position; }
    size_t size() const { return m_size; }
    bool isAtEnd() const { return m_position >= m_size; }

private:
    void checkRoom(size_t length) const;
    // Numbers and single bytes: as much as fits, through the guarded copy.
    void writeSmall(const uint8_t* bytes, size_t length);

    uint8_t* m_ptr;
    size_t m_size;
    size_t m_position = 0;
};

}  // namespace ostra
