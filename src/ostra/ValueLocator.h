#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "ostra/PBUtility.h"
#include "ostra/ValueBuffer.h"

namespace ostra {

// Where the latest value of a key lies in the plain payload: the record starts at offset (its
// key-length varint), its header (key-length varint, key, value-length varint) is headerSize bytes,
// and the value bytes follow.
struct ValueLocator {
    uint16_t m_headerSize = 0;
    uint16_t m_keySize = 0;
    uint32_t m_valueSize = 0;
    uint32_t m_offset = 0;

    ValueLocator() = default;
    // Computes the header size. The sizes must pass fits() (callers refuse anything else).
    ValueLocator(uint32_t keySize, uint32_t valueSize, uint32_t offset)
        : m_headerSize(static_cast<uint16_t>(headerSizeFor(keySize, valueSize))),
          m_keySize(static_cast<uint16_t>(keySize)),
          m_valueSize(valueSize),
          m_offset(offset) {}

    // varint32Size(keySize) + keySize + varint32Size(valueSize), computed in 64 bits.
    static uint64_t headerSizeFor(uint64_t keySize, uint64_t valueSize) {
        return varint32Size(static_cast<uint32_t>(keySize > UINT32_MAX ? UINT32_MAX : keySize)) + keySize +
               varint32Size(static_cast<uint32_t>(valueSize > UINT32_MAX ? UINT32_MAX : valueSize));
    }
    // Whether a record of these sizes at this offset can be located: key and header within 16 bits,
    // value size, offset and the record's end within 32 bits.
    static bool fits(uint64_t keySize, uint64_t valueSize, uint64_t offset = 0) {
        if (keySize > UINT16_MAX || valueSize > UINT32_MAX || offset > UINT32_MAX) return false;
        const uint64_t header = headerSizeFor(keySize, valueSize);
        return header <= UINT16_MAX && offset + header + valueSize <= UINT32_MAX;
    }

    // Payload offset of the value bytes, and of the first byte after the record.
    uint64_t valueOffset() const { return static_cast<uint64_t>(m_offset) + m_headerSize; }
    uint64_t endOffset() const { return valueOffset() + m_valueSize; }

    // A borrowed view of the value bytes; valid while the mapping stays and the locks are held.
    ValueBuffer view(const void* payloadStart) const {
        return ValueBuffer(static_cast<const uint8_t*>(payloadStart) + valueOffset(), m_valueSize,
                           ValueBuffer::CopyMode::NoCopy);
    }
};

// Hashing and equality over std::string_view, so the dictionary is searched with a key that lies
// in the mapping (or anywhere else) without building a std::string for it.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return absl::Hash<std::string_view>{}(key); }
};
struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The plain-mode dictionary: key to the location of its latest value. An open-addressing table:
// a find is one probe of a flat array rather than a walk through separately allocated nodes. Its
// iteration order means nothing (a rewrite orders the records by offset).
using KeyValueMap = absl::flat_hash_map<std::string, ValueLocator, KeyHash, KeyEqual>;

}  // namespace ostra
