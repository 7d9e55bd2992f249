// SPDX-License-Identifier: Apache-2.0
// The command mailbox that the controller firmware serves in configuration space.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace korvfw {

inline constexpr std::uint32_t MBOX_STATUS = 0xE0;
inline constexpr std::uint32_t MBOX_READ0 = 0xF0;
inline constexpr std::uint32_t MBOX_READ1 = 0xF4;
inline constexpr std::uint32_t MBOX_WRITE0 = 0xF8;
inline constexpr std::uint32_t MBOX_WRITE1 = 0xFC;

inline constexpr std::uint8_t MBOX_DATA_READY = 0x01;
inline constexpr std::uint8_t MBOX_BUSY = 0x02;
inline constexpr std::uint8_t MBOX_POST = 0x02;         // written after a command phase
inline constexpr std::uint8_t MBOX_ACKNOWLEDGE = 0x01;  // written after an answer was read

inline constexpr std::uint8_t OP_READ = 0x40;
inline constexpr int MAILBOX_TIMEOUT_SECONDS = 3;
inline constexpr std::uint32_t MAILBOX_MAX_DATA = 8;

struct MailboxCommand {
    std::uint8_t opcode;
    std::uint8_t space;
    std::uint16_t length;
    std::uint32_t parameter;
    std::uint32_t data_low;
    std::uint32_t data_high;
};

// opcode | space << 8 | length << 16: phase 1's first dword.
inline constexpr std::uint32_t command_header(const MailboxCommand& command) {
    return static_cast<std::uint32_t>(command.opcode) |
           static_cast<std::uint32_t>(command.space) << 8 |
           static_cast<std::uint32_t>(command.length) << 16;
}

// Posts both phases of one command to the current controller. Returns without
// waiting for phase 2 to be taken; the next command's first wait covers it.
StatusCode mailbox_send(const MailboxCommand& command);

// Posts an OP_READ and collects its second answer: length (at most 8) bytes
// into out. out is written only on success.
StatusCode mailbox_read(std::uint8_t space, std::uint16_t length, std::uint32_t parameter,
                        std::uint32_t data_low, std::uint32_t data_high, std::uint8_t* out);

// Poll MBOX_STATUS until busy clears / data is ready: ERR_TRANSFER on 0xFF,
// ERR_TIMEOUT 3 s after the wait began, ERR_INVALID_PARAMETER without a
// current controller.
StatusCode wait_not_busy();
StatusCode wait_data_ready();

}  // namespace korvfw
