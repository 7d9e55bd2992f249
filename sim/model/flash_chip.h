// SPDX-License-Identifier: Apache-2.0
// The SPI flash chip on a simulated controller: its contents, the ID it
// answers with, erase and program as the chip does them, and its write
// protection. The firmware (sim/model/controller.h) drives it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "flash/catalogue.h"
#include "sim/model/flash_timing.h"

namespace korvfw::sim {

class FlashChip {
  public:
    // `contents` empty: no chip is fitted (reads give 0xFF, nothing changes).
    // `part` answers its own record's ID read; `id`, when given, every ID read.
    FlashChip(const FlashPart* part, std::optional<std::array<std::uint8_t, 3>> id,
              std::vector<std::uint8_t> contents, bool write_protected);

    bool fitted() const { return !contents_.empty(); }
    const std::vector<std::uint8_t>& contents() const { return contents_; }
    // Whether an erase or a program has changed a byte since the start.
    bool touched() const { return touched_; }
    bool write_protected() const { return write_protected_; }
    // The erase and program times of the chip's family.
    const FlashTiming& timing() const { return timing_; }

    // A byte as read: addresses wrap at the chip size; 0xFF without a chip.
    std::uint8_t read(std::uint32_t address) const;

    // The maker ID the chip answers with (0 without a chip).
    std::uint8_t maker() const;

    // The answer to a raw SPI command (8 bytes): the ID, or the idle bus (all ones).
    void spi_answer(std::uint8_t opcode, std::uint32_t parameter, std::uint8_t out[8]) const;

    // Erases `count` sectors of `sector_bytes` from `start`: each sector the
    // whole aligned sector that holds its address, which wraps at the chip
    // size; as many sectors as the chip holds cover all of it. A sector size
    // of 0 erases nothing. False when the chip is write-protected.
    bool erase(std::uint32_t sector_bytes, std::uint64_t count, std::uint32_t start);

    // Programs `count` bytes at `address`: each byte becomes old AND new
    // (programming only clears bits); addresses wrap at the chip size. False
    // when the chip is write-protected.
    bool program(std::uint32_t address, const std::uint8_t* data, std::uint32_t count);

  private:
    const FlashPart* part_;
    std::optional<std::array<std::uint8_t, 3>> id_;
    std::vector<std::uint8_t> contents_;
    bool write_protected_;
    const FlashTiming& timing_;
    bool touched_ = false;
};

}  // namespace korvfw::sim
