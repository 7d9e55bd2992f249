// SPDX-License-Identifier: Apache-2.0
// Little-endian fields, as images, mailbox registers and transfers hold them.
#pragma once

#include <cstdint>

namespace korvfw {

// The first byte is least significant: 0x34 0x12 gives 0x1234.
inline std::uint32_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    // Each byte is widened to 32 bits before shifting, so p[3] << 24 cannot overflow a promoted
    // int.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Only the low 16 bits of value are stored.
inline void store_le16(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void store_le32(std::uint8_t* p, std::uint32_t value) {
    // Byte i takes bits 8i to 8i+7: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace korvfw
