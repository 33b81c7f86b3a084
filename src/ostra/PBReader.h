#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostra/ValueBuffer.h"
#include "ostra/ValueLocator.h"

namespace ostra {

// Position-based reading of raw bytes, varints, fixed-width numbers and length-prefixed data. Every
// read that would pass the end throws (std::out_of_range, std::invalid_argument or std::length_error
// with the coder's fixed texts) and never reads past m_size.
class PBReader {
public:
    PBReader(const void* data, size_t size) : m_ptr(static_cast<const uint8_t*>(data)), m_size(size) {}
    explicit PBReader(const ValueBuffer& buffer) : PBReader(buffer.getPtr(), buffer.length()) {}
    virtual ~PBReader() = default;

    uint8_t readRawByte();
    // 1 to 10 bytes; at most 5 form the value, up to 5 more are dropped.
    int32_t readVarint32();
    bool readBool() { return readVarint32() != 0; }
    int32_t readInt32() { return readVarint32(); }
    // 8 bytes, little-endian binary64.
    double readDouble();

    // varint32 n, then n bytes: an owned copy (copy true) or a view of the reader's bytes. With
    // exactly set, n must equal the bytes left.
    ValueBuffer readData(bool copy = true, bool exactly = false);
    std::string readString();
    // Reuses the string's storage.
    void readString(std::string& output);

    // Reads a record's key; records its offset (the position before the varint) and key size.
    // A key longer than a locator can hold throws std::length_error.
    std::string readKeyInto(ValueLocator& locator);
    // The same, as a view of the reader's bytes.
    std::string_view readKeyViewInto(ValueLocator& locator);
    // Reads the value-length varint and skips the value; records value and header size.
    void readValueInto(ValueLocator& locator);

    // Advances by n; throws "OutOfSpace" (position unchanged) past the end.
    void seek(size_t n);

    bool isAtEnd() const { return m_position >= m_size; }
    size_t position() const { return m_position; }
    size_t size() const { return m_size; }
    size_t bytesLeft() const { return m_position >= m_size ? 0 : m_size - m_position; }
    const uint8_t* data() const { return m_ptr; }

protected:
    // The length prefix of a length-prefixed read, checked against the bytes left.
    size_t readLength(bool exactly);

    const uint8_t* m_ptr;
    size_t m_size;
    size_t m_position = 0;
};

}  // namespace ostra
