#include "ostra/Crc32.h"

#include <isa-l/crc.h>

namespace ostra {

uint32_t crc32Update(uint32_t crc, const void* data, size_t length) {
    // Picks the widest folding routine this processor runs.
    if (length == 0) return crc;
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), static_cast<uint64_t>(length));
}

}  // namespace ostra
