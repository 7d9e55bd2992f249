// SPDX-License-Identifier: Apache-2.0
#include "sim/model/flash_chip.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvfw::sim {

// timing_ is a reference, bound to whatever flash_timing returns for part: a row of its
// namespace-scope constant table, or its fallback entry when part is null.
FlashChip::FlashChip(const FlashPart* part, std::optional<std::array<std::uint8_t, 3>> id,
                     std::vector<std::uint8_t> contents, bool write_protected)
    : part_(part),
      id_(id),
      contents_(std::move(contents)),
      write_protected_(write_protected),
      timing_(flash_timing(part)) {}

std::uint8_t FlashChip::read(std::uint32_t address) const {
    if (contents_.empty()) {
        return 0xFF;
    }
    // Addresses wrap at the chip size. For example, on a 1 MiB chip address 0x100005 reads byte 5.
    return contents_[address % contents_.size()];
}

std::uint8_t FlashChip::maker() const {
    if (id_) {
        return (*id_)[0];
    }
    // An id_ given to the constructor overrides the part's record; with neither, the maker reads
    // as 0.
    return part_ != nullptr ? part_->id[0] : 0;
}

void FlashChip::spi_answer(std::uint8_t opcode, std::uint32_t parameter,
                           std::uint8_t out[8]) const {
    // The answer starts as the idle bus, all ones. An id_ override answers every opcode and
    // parameter, and bytes 3 to 7 stay 0xFF.
    std::memset(out, 0xFF, 8);
    if (id_) {
        std::copy(id_->begin(), id_->end(), out);
        return;
    }
    if (part_ != nullptr && opcode == part_->id_opcode && parameter == part_->id_parameter) {
        out[0] = part_->id[0];
        out[1] = part_->id[1];
        // A part whose third ID byte is 0xFF answers 0x00 in that place.
        out[2] = part_->id[2] == 0xFF ? 0x00 : part_->id[2];
    }
}

bool FlashChip::erase(std::uint32_t sector_bytes, std::uint64_t count, std::uint32_t start) {
    if (write_protected_) {
        return false;
    }
    std::vector<std::uint8_t>& flash = contents_;
    const std::uint32_t sector = sector_bytes;
    if (flash.empty() || sector == 0) {
        return true;
    }
    const std::uint64_t chip = flash.size();
    // Rounds up, so a partial last sector still counts. A 1000-byte chip with 4096-byte sectors
    // holds 1.
    const std::uint64_t chip_sectors = (chip + sector - 1) / sector;
    if (count >= chip_sectors) {
        // As many sectors as the chip holds cover all of it, wherever they start.
        if (std::any_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b != 0xFF; })) {
            std::fill(flash.begin(), flash.end(), 0xFF);
            touched_ = true;
        }
        return true;
    }
    // Each erased sector sets touched_ only if a byte in it was not already 0xFF.
    for (std::uint64_t i = 0; i < count; ++i) {
        // i is 64-bit, so the sum cannot overflow before the wrap. With 4096-byte sectors, start
        // 0x1800 and count 2, the addresses are 0x1800 and 0x2800, erasing 0x1000 to 0x1FFF and
        // 0x2000 to 0x2FFF.
        std::uint64_t address = (start + i * sector) % chip;
        std::uint64_t begin = address - address % sector;
        // Clips the last sector when the chip size is not a multiple of the sector size.
        std::uint64_t end = std::min<std::uint64_t>(begin + sector, chip);
        for (std::uint64_t a = begin; a < end; ++a) {
            if (flash[a] != 0xFF) {
                flash[a] = 0xFF;
                touched_ = true;
            }
        }
    }
    return true;
}

bool FlashChip::program(std::uint32_t address, const std::uint8_t* data, std::uint32_t count) {
    if (write_protected_) {
        return false;
    }
    std::vector<std::uint8_t>& flash = contents_;
    if (flash.empty()) {
        return true;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // The address is widened so that address + i wraps at the chip size instead of at 2^32.
        std::uint8_t& byte = flash[(static_cast<std::uint64_t>(address) + i) % flash.size()];
        // Programming can only clear bits: old 0xF0 with new 0x3C gives 0x30.
        std::uint8_t after = static_cast<std::uint8_t>(byte & data[i]);
        if (after != byte) {
            byte = after;
            touched_ = true;
        }
    }
    return true;
}

}  // namespace korvfw::sim
