/*
 * Holds the simulator's fixed table of flash parts and a lookup by exact name. Each entry gives a
 * name, an ID-read opcode and parameter, three ID bytes and a size in bytes built by units().
 * find_sim_flash_part walks the table in order and hands back a pointer into it, which stays valid
 * for the program's life, or nullptr when no name matches.
 */
#include "sim/flash_parts.h"

namespace korvfw::sim {

namespace {
// Sizes are counted in 4096-byte units: units(16) is 65536 bytes and units(128) is 524288. The
// 32-bit product holds for any count up to 1048575.
constexpr std::uint32_t units(std::uint32_t chip_units) {
    return chip_units * 4096;
}
}  // namespace

// Entries are searched in this order and the first match wins, so a repeated name would hide every
// later entry of that name.
const SimFlashPart SIM_FLASH_PARTS[SIM_FLASH_PART_COUNT] = {
    {"MX25X512X", 0x9F, 0, {0xC2, 0x20, 0x10}, units(16)},
    {"MX25L10X5C", 0x9F, 0, {0xC2, 0x20, 0x11}, units(32)},
    {"MX25L5121E", 0x9F, 0, {0xC2, 0x22, 0x10}, units(16)},
    {"MX25L1021E", 0x9F, 0, {0xC2, 0x22, 0x11}, units(32)},
    {"MX25L4006E", 0x9F, 0, {0xC2, 0x20, 0x13}, units(128)},
    {"M25P05A", 0x9F, 0, {0x20, 0x20, 0x10}, units(16)},
    {"M25P10A", 0x9F, 0, {0x20, 0x20, 0x11}, units(32)},
    {"M25PE10", 0x9F, 0, {0x20, 0x80, 0x11}, units(32)},
    {"M25PE20", 0x9F, 0, {0x20, 0x80, 0x12}, units(64)},
    {"M45PE10", 0x9F, 0, {0x20, 0x40, 0x11}, units(32)},
    {"EN25XF05", 0x9F, 0, {0x1C, 0x31, 0x10}, units(16)},
    {"EN25XF10", 0x9F, 0, {0x1C, 0x31, 0x11}, units(32)},
    {"AT25F512X", 0x15, 0, {0x1F, 0x65, 0xFF}, units(16)},
    {"AT25FS010", 0x15, 0, {0x1F, 0x66, 0xFF}, units(32)},
    {"PM25LV512A", 0xAB, 3, {0x9D, 0x7B, 0x7F}, units(16)},
    {"PM25LV010A", 0xAB, 3, {0x9D, 0x7C, 0x7F}, units(32)},
    {"PM25LD512C", 0x90, 3, {0x9D, 0x05, 0x7F}, units(16)},
    {"PM25LD010X", 0x90, 3, {0x9D, 0x10, 0x7F}, units(32)},
    {"PM25LD020C", 0x90, 3, {0x9D, 0x11, 0x7F}, units(64)},
    {"A25L512", 0x9F, 0, {0x37, 0x30, 0x10}, units(16)},
    {"A25L010", 0x9F, 0, {0x37, 0x30, 0x11}, units(32)},
    {"SST25VF512X", 0x90, 3, {0xBF, 0x48, 0xBF}, units(16)},
    {"SST25VF010A", 0x90, 3, {0xBF, 0x49, 0xBF}, units(32)},
};

const SimFlashPart* find_sim_flash_part(std::string_view name) {
    for (const SimFlashPart& part : SIM_FLASH_PARTS) {
        // The comparison is exact and case-sensitive: "mx25l4006e" finds nothing.
        if (name == part.name) {
            return &part;
        }
    }
    return nullptr;
}

}  // namespace korvfw::sim
