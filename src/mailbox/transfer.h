// SPDX-License-Identifier: Apache-2.0
// Byte ranges of any length moved in chunks of at most 8 bytes over the mailbox.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/types.h"

namespace korvfw {

inline constexpr std::uint8_t MEM_SPACE_1 = 0x01;
inline constexpr std::uint8_t MEM_SPACE_2 = 0x02;
inline constexpr std::uint8_t MEM_SPACE_REGISTERS = 0x04;
inline constexpr std::uint8_t MEM_SPACE_CODE = 0x08;
inline constexpr std::uint8_t MEM_SPACE_FLASH = 0x10;
inline constexpr std::uint8_t MEM_SPACE_SPI = 0x20;

inline constexpr std::uint8_t OP_WRITE = 0x23;
inline constexpr std::uint32_t RUNNING_VERSION_ADDRESS = 0x80;

// Spaces 0x01, 0x02, 0x04 and 0x08; others give ERR_INVALID_PARAMETER before
// any mailbox traffic. On a failed chunk, out holds the chunks before it.
StatusCode mem_read(std::uint8_t space, std::uint32_t address, std::uint32_t length,
                    std::uint8_t* out);

// Spaces 0x01, 0x02 and 0x04 only; code memory is not writable this way.
StatusCode mem_write(std::uint8_t space, std::uint32_t address, std::uint32_t length,
                     const std::uint8_t* data);
StatusCode mem_write_chunk(std::uint8_t space, std::uint32_t length, std::uint32_t address,
                           const std::uint8_t* data);

// The same chunked read from the SPI flash (space 0x10).
StatusCode flash_read(std::uint32_t address, std::uint32_t length, std::uint8_t* out);

// Six bytes at 0x80 of code memory; out untouched on failure.
StatusCode read_running_version(FirmwareVersion& out);

}  // namespace korvfw
