// SPDX-License-Identifier: Apache-2.0
// How long the simulated firmware keeps busy set for flash work: typical erase
// and program times per flash family of the catalogue (docs/performance.md).
#pragma once

#include <cstdint>

#include "flash/catalogue.h"

namespace korvfw::sim {

struct FlashTiming {
    const char* family;             // "Numonyx M25P"
    std::uint32_t sector_bytes;     // the erase sector of the family's parts
    std::uint64_t sector_erase_us;  // typical time to erase one such sector
    std::uint32_t program_bytes;    // the program unit: a page, or 1 for byte programming
    std::uint64_t program_unit_us;  // typical time to program one unit
};

// The timing of the part's family; a chip with no catalogue part (an ID alone)
// gets that of a common 4 KiB-sector part with 256-byte pages.
const FlashTiming& flash_timing(const FlashPart* part);

// The firmware keeps every command inside the mailbox's 3-second handshake
// limit: a range whose sectors would take longer one by one it erases as a
// whole (block or chip erase), in at most this time.
inline constexpr std::uint64_t LONGEST_ERASE_US = 2'500'000;

// An erase of `count` sectors of `sector_bytes`: count times the family's
// sector time, scaled by size when the command names another sector size, and
// at most LONGEST_ERASE_US.
std::uint64_t erase_busy_us(const FlashTiming& timing, std::uint32_t sector_bytes,
                            std::uint32_t count);

// A program chunk of `length` bytes at `address`. The firmware gathers the
// chunks of a unit and programs it once the unit is full; the last chunk of a
// sequence also programs a partly filled unit. Chunks that fill no unit cost nothing.
std::uint64_t program_busy_us(const FlashTiming& timing, std::uint32_t address,
                              std::uint32_t length, bool last);

}  // namespace korvfw::sim
