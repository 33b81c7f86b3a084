#pragma once

#include <cstdint>
#include <cstring>

namespace ostra {

constexpr size_t kCipherBlockSize = 16;

// Where a CFB-128 stream stands: the byte position inside the current block and the feedback
// vector (bytes before the position hold ciphertext of the current block, bytes from it on the
// rest of the block's keystream; at position 0 the vector is the previous ciphertext block).
struct CipherStatus {
    uint8_t m_position = 0;
    uint8_t m_vector[kCipherBlockSize] = {};

    bool operator==(const CipherStatus& other) const {
        return m_position == other.m_position &&
               std::memcmp(m_vector, other.m_vector, kCipherBlockSize) == 0;
    }
    bool operator!=(const CipherStatus& other) const { return !(*this == other); }
};

}  // namespace ostra
