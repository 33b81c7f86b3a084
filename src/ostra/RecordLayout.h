#pragma once

// Sizes of a payload record (key-length varint, key, value-length varint, value) as the write
// paths of both modes compute them, always in 64 bits.

#include <cstdint>

#include "ostra/PBUtility.h"
#include "ostra/ValueLocator.h"

namespace ostra {

inline uint32_t clamp32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// The value length as stored: a data holder's bytes get their own length prefix inside the value.
inline uint64_t valueLengthFor(uint64_t rawLength, bool isDataHolder) {
    return rawLength + (isDataHolder ? varint32Size(clamp32(rawLength)) : 0);
}

inline uint64_t recordSizeFor(uint64_t keyLength, uint64_t valueLength) {
    return varint32Size(clamp32(keyLength)) + keyLength + varint32Size(clamp32(valueLength)) + valueLength;
}

// Whether a record can be written at offset and read back: key and header within the locator's
// 16-bit fields, every length a non-negative varint32 (a larger one would read back negative), and
// the record's end within the 32-bit payload size. All in 64 bits, so nothing wraps.
inline bool recordFits(uint64_t keyLength, uint64_t rawLength, bool isDataHolder, uint64_t offset) {
    if (keyLength == 0 || keyLength > INT32_MAX || rawLength > INT32_MAX) return false;
    const uint64_t valueLength = valueLengthFor(rawLength, isDataHolder);
    if (valueLength > INT32_MAX) return false;
    return ValueLocator::fits(keyLength, valueLength, offset);
}

}  // namespace ostra
