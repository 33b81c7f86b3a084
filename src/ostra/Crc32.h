#pragma once

#include <cstddef>
#include <cstdint>

namespace ostra {

// The CRC-32 of the payload and meta files: the reflected IEEE polynomial that zlib's crc32
// computes, with the same value for the same bytes. Continues from crc (0 for the first piece),
// so a CRC taken piece by piece equals the CRC of the whole.
uint32_t crc32Update(uint32_t crc, const void* data, size_t length);

}  // namespace ostra
