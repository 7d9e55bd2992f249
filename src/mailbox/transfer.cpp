// SPDX-License-Identifier: Apache-2.0
#include "mailbox/transfer.h"

#include <cstring>

#include "mailbox/mailbox.h"

namespace korvfw {
namespace {

// The four spaces mem_read accepts; flash (0x10) is left out because flash_read goes straight to
// read_chunks without this test.
bool readable_space(std::uint8_t space) {
    return space == MEM_SPACE_1 || space == MEM_SPACE_2 || space == MEM_SPACE_REGISTERS ||
           space == MEM_SPACE_CODE;
}

// Code memory (0x08) is readable but not here, so mem_write refuses it before any mailbox traffic.
bool writable_space(std::uint8_t space) {
    return space == MEM_SPACE_1 || space == MEM_SPACE_2 || space == MEM_SPACE_REGISTERS;
}

// Chunks of min(8, remaining) bytes, each one OP_READ at address + done.
StatusCode read_chunks(std::uint8_t space, std::uint32_t address, std::uint32_t length,
                       std::uint8_t* out) {
    std::uint32_t done = 0;
    // For length 20 the chunks are 8, 8, then 4; a length of 0 skips the loop and returns
    // STATUS_OK without touching the mailbox.
    std::uint32_t chunk = length >= MAILBOX_MAX_DATA ? MAILBOX_MAX_DATA : length;
    while (done < length) {
        StatusCode status = mailbox_read(space, static_cast<std::uint16_t>(chunk), address + done,
                                         0, 0, out + done);
        if (status < 0) {
            return status;
        }
        done += chunk;
        // Only the last, short remainder changes chunk; once done reaches length, chunk becomes 0
        // but the loop has already ended.
        if (length - done < MAILBOX_MAX_DATA) {
            chunk = length - done;
        }
    }
    return STATUS_OK;
}

}  // namespace

StatusCode mem_read(std::uint8_t space, std::uint32_t address, std::uint32_t length,
                    std::uint8_t* out) {
    if (!readable_space(space)) {
        return ERR_INVALID_PARAMETER;
    }
    return read_chunks(space, address, length, out);
}

StatusCode flash_read(std::uint32_t address, std::uint32_t length, std::uint8_t* out) {
    return read_chunks(MEM_SPACE_FLASH, address, length, out);
}

StatusCode mem_write_chunk(std::uint8_t space, std::uint32_t length, std::uint32_t address,
                           const std::uint8_t* data) {
    if (length > MAILBOX_MAX_DATA) {
        return ERR_INVALID_PARAMETER;
    }
    std::uint32_t words[2] = {0, 0};
    // Packs the bytes little-endian: byte i lands in word i / 4 at bit 8 * (i % 4), so for length
    // 5 bytes 0 to 3 fill words[0], byte 4 is the low byte of words[1], and unused bytes stay
    // zero.
    for (std::uint32_t i = 0; i < length; ++i) {
        words[i / 4] |= static_cast<std::uint32_t>(data[i]) << (8 * (i % 4));
    }
    return mailbox_send(
        {OP_WRITE, space, static_cast<std::uint16_t>(length), address, words[0], words[1]});
}

StatusCode mem_write(std::uint8_t space, std::uint32_t address, std::uint32_t length,
                     const std::uint8_t* data) {
    if (!writable_space(space)) {
        return ERR_INVALID_PARAMETER;
    }
    // Length 20 sends two 8-byte chunks here and 4 bytes after the loop; on a failed chunk the
    // earlier chunks are already posted and stay written.
    while (length > MAILBOX_MAX_DATA) {
        StatusCode status = mem_write_chunk(space, MAILBOX_MAX_DATA, address, data);
        if (status < 0) {
            return status;
        }
        address += MAILBOX_MAX_DATA;
        data += MAILBOX_MAX_DATA;
        length -= MAILBOX_MAX_DATA;
    }
    if (length > 0) {
        return mem_write_chunk(space, length, address, data);
    }
    return STATUS_OK;
}

StatusCode read_running_version(FirmwareVersion& out) {
    std::uint8_t bytes[sizeof out.bytes];
    StatusCode status = mem_read(MEM_SPACE_CODE, RUNNING_VERSION_ADDRESS, sizeof bytes, bytes);
    if (status < 0) {
        return status;
    }
    // Copied only after the whole read succeeded, so out keeps its old bytes when any chunk fails.
    std::memcpy(out.bytes, bytes, sizeof bytes);
    return STATUS_OK;
}

}  // namespace korvfw
