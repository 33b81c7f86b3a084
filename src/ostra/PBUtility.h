#pragma once

#include <cstddef>
#include <cstdint>

namespace ostra {

// Bytes of the base-128 varint of an unsigned 32-bit value.
constexpr uint32_t varint32Size(uint32_t value) {
    if (value < (1u << 7)) return 1;
    if (value < (1u << 14)) return 2;
    if (value < (1u << 21)) return 3;
    if (value < (1u << 28)) return 4;
    return 5;
}

// A negative int32 is written as the varint of its 64-bit sign extension.
constexpr uint32_t int32Size(int32_t value) { return value < 0 ? 10 : varint32Size(static_cast<uint32_t>(value)); }

// The item-size holder that every rewritten payload starts with.
constexpr uint32_t kItemSizeHolder = 0x00FFFFFF;
constexpr size_t kItemSizeHolderSize = 4;

}  // namespace ostra
