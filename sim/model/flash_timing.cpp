// SPDX-License-Identifier: Apache-2.0
#include "sim/model/flash_timing.h"

#include <algorithm>
#include <string_view>

namespace korvfw::sim {

namespace {

constexpr std::uint32_t KIB = 1024;
constexpr std::uint64_t MS = 1000;

// Typical values from each family's datasheets; the table with its sources is
// in docs/performance.md. Matched by part-name prefix, first match wins.
struct FamilyRow {
    const char* prefix;
    FlashTiming timing;
};

// First match wins, so each longer prefix must come before a shorter one it extends. If "M25P"
// came before "M25PE", M25PE parts would take the M25P row, and the same holds for "AT25F" and
// "AT25FS".
constexpr FamilyRow FAMILIES[] = {
    {"MX25", {"MXIC MX25L", 4 * KIB, 60 * MS, 256, 1400}},
    {"M25PE", {"Numonyx M25PE", 64 * KIB, 1000 * MS, 256, 800}},
    {"M45PE", {"Numonyx M45PE", 64 * KIB, 1000 * MS, 256, 800}},
    {"M25P", {"Numonyx M25P", 32 * KIB, 650 * MS, 256, 1400}},
    {"EN25", {"EON EN25F", 4 * KIB, 90 * MS, 256, 1300}},
    {"AT25FS", {"Atmel AT25FS", 4 * KIB, 35 * MS, 256, 1500}},
    {"AT25F", {"Atmel AT25F", 32 * KIB, 1100 * MS, 128, 2500}},
    {"PM25LV", {"PMC Pm25LV", 4 * KIB, 40 * MS, 256, 1500}},
    {"PM25LD", {"PMC Pm25LD", 4 * KIB, 40 * MS, 256, 1000}},
    {"A25L", {"AMIC A25L", 4 * KIB, 60 * MS, 256, 1500}},
    {"SST25VF", {"SST SST25VF", 4 * KIB, 18 * MS, 1, 14}},
};

// Used for a null part and for any part name that matches no prefix.
constexpr FlashTiming UNKNOWN_PART = {"a chip known by its ID alone", 4 * KIB, 60 * MS, 256, 1400};

}  // namespace

const FlashTiming& flash_timing(const FlashPart* part) {
    if (part != nullptr) {
        const std::string_view name = part->part_name;
        for (const FamilyRow& row : FAMILIES) {
            if (name.starts_with(row.prefix)) {
                return row.timing;
            }
        }
    }
    return UNKNOWN_PART;
}

std::uint64_t erase_busy_us(const FlashTiming& timing, std::uint32_t sector_bytes,
                            std::uint32_t count) {
    // The product is taken before the division to keep precision. A family with 4 KiB sectors and
    // 60 ms per sector, erasing 2 sectors of 64 KiB, gives 2 * 65536 * 60000 / 4096 = 1,920,000
    // us, under the 2,500,000 us cap.
    const std::uint64_t sectors =
        sector_bytes == timing.sector_bytes
            ? std::uint64_t{count} * timing.sector_erase_us
            : std::uint64_t{count} * sector_bytes * timing.sector_erase_us / timing.sector_bytes;
    return std::min(sectors, LONGEST_ERASE_US);
}

std::uint64_t program_busy_us(const FlashTiming& timing, std::uint32_t address,
                              std::uint32_t length, bool last) {
    const std::uint64_t unit = timing.program_bytes;
    const std::uint64_t end = std::uint64_t{address} + length;
    // This counts the unit boundaries the chunk's end crosses. With 256-byte units, address 200
    // and length 100 end at 300: 300/256 - 200/256 = 1 unit.
    std::uint64_t units = end / unit - address / unit;  // units this chunk fills
    // For a last chunk, the unit it leaves partly filled is also programmed: in the example above,
    // 300 % 256 = 44, so 2 units. A non-last chunk at 0 of length 100 costs 0.
    if (last && length > 0 && end % unit != 0) {
        ++units;
    }
    return units * timing.program_unit_us;
}

}  // namespace korvfw::sim
