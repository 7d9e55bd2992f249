// SPDX-License-Identifier: Apache-2.0
// Programming, read-back and checking of the flash sections, and activation.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "flash/catalogue.h"

namespace korvfw {

// Section N (1 or 2) covers the flash from (N - 1) * FLASH_SECTION_BYTES on.
inline constexpr std::uint32_t FLASH_SECTION_BYTES = 0x10000;

// Written one byte each through mem_write (MEM_SPACE_REGISTERS), in this
// order and ACTIVATION_DELAY_MS apart, once every section has been verified.
inline constexpr std::uint32_t ACTIVATION_REGISTER_1 = 0xF340;
inline constexpr std::uint8_t ACTIVATION_VALUE_1 = 0x02;
inline constexpr std::uint32_t ACTIVATION_REGISTER_2 = 0xF342;
inline constexpr std::uint8_t ACTIVATION_VALUE_2 = 0x01;
inline constexpr std::uint32_t ACTIVATION_DELAY_MS = 10;

// 2 for parts of 128 KiB or more, else 1.
inline constexpr int flash_section_count(const FlashPart& part) {
    return flash_part_bytes(part) >= 2 * FLASH_SECTION_BYTES ? 2 : 1;
}

// Erases the sectors that length bytes span from address on and programs them
// in 8-byte chunks. Prints "Update Section N  " and "Done" or "Fail". Returns
// the first failing command's status unchanged; no command follows it.
StatusCode program_section(const FlashPart& part, const std::uint8_t* data, std::uint32_t address,
                           std::uint32_t length);

// Reads length bytes back from address on and compares them with data, chunk
// by chunk. Prints "Verify Section N  " and "OK", "Fail" for a failed read, or
// the mismatch report of the first differing chunk (ERR_DATA_MISMATCH).
StatusCode verify_section(const std::uint8_t* data, std::uint32_t address, std::uint32_t length);

// Programs and verifies the image into one section, or into both when the
// part holds two and the image fits one, then activates it. An image longer
// than the part is refused with ERR_INVALID_PARAMETER before any command and
// without output. The first failure is returned and skips everything after it.
StatusCode update_flash(const FlashPart& part, const std::uint8_t* data, std::uint32_t length);

// Reads every section of the part into buffer (IMAGE_BUFFER_SIZE bytes) and
// validates it as an image, printing "Section N  " and "Pass" or "Fail".
// STATUS_OK when every section passed, else ERR_DATA_MISMATCH.
StatusCode verify_flash(const FlashPart& part, std::uint8_t* buffer);

}  // namespace korvfw
