// SPDX-License-Identifier: Apache-2.0
#include "flash/sections.h"

#include <cstring>

#include "base/bytes.h"
#include "base/console.h"
#include "base/progress.h"
#include "base/run_record.h"
#include "base/types.h"
#include "image/image.h"
#include "mailbox/mailbox.h"
#include "mailbox/transfer.h"
#include "platform/clock.h"

namespace korvfw {
namespace {

// Data bytes carried by each program command and by each read-back read in verify_section.
constexpr std::uint32_t CHUNK = MAILBOX_MAX_DATA;

// Sections are numbered from 1, so an address in the first FLASH_SECTION_BYTES gives 1: address 0
// gives 1, 0x8000 gives 1, 0x10000 gives 2.
int section_number(std::uint32_t address) {
    return static_cast<int>(address / FLASH_SECTION_BYTES + 1);
}

// The length goes out as 16 bits, and the eight bytes at eight_bytes go out as two little-endian
// words. For an erase, the length field carries the sector count and the eight bytes carry the
// part's parameter block rather than data.
StatusCode send_chunk(std::uint8_t opcode, std::uint32_t length, std::uint32_t address,
                      const std::uint8_t* eight_bytes) {
    return mailbox_send({opcode, MEM_SPACE_FLASH, static_cast<std::uint16_t>(length), address,
                         load_le32(eight_bytes), load_le32(eight_bytes + 4)});
}

// The command sequence of one section; stops at the first failing command.
StatusCode program_commands(const FlashPart& part, const std::uint8_t* data, std::uint32_t address,
                            std::uint32_t length) {
    const std::uint32_t sector_bytes = part.sector_units * FLASH_UNIT_BYTES;
    // Rounds up to whole sectors: with 4096-byte sectors, a length of 10000 gives (10000 + 4095) /
    // 4096 = 3 sectors, and a length of 0 gives 0.
    const std::uint32_t sectors = (length + sector_bytes - 1) / sector_bytes;
    const std::array<std::uint8_t, 8> block = parameter_block(part);
    const int section = section_number(address);
    // Used only as the total of the erase progress line; 3 sectors of 4096 bytes give 12288.
    const std::uint32_t erase_bytes = sectors * sector_bytes;
    progress("erase", section, 0, erase_bytes);
    StatusCode status = send_chunk(OP_FLASH_ERASE, sectors, address, block.data());
    if (status < 0) {
        return status;
    }
    // The start opcode depends on the maker byte id[0]. The start command carries no data and is
    // sent only after the erase succeeded.
    const std::uint8_t start =
        part.id[0] == FLASH_MAKER_SST ? OP_FLASH_PROGRAM_START_ALT : OP_FLASH_PROGRAM_START;
    status = mailbox_send({start, MEM_SPACE_FLASH, 0, address, 0, 0});
    if (status < 0) {
        return status;
    }
    std::uint32_t left = length;
    // The test is strictly greater than CHUNK, so an exact multiple leaves a full chunk for
    // OP_FLASH_PROGRAM_LAST instead of an empty one. With CHUNK 8 and length 20, data chunks go to
    // address and address+8, then the last command sends 4 bytes at address+16. With length 16,
    // one data chunk goes out and the last command sends 8. With length 0, only the last command
    // goes out, with 0 bytes.
    while (left > CHUNK) {
        progress("program", section, length - left, length);
        status = send_chunk(OP_FLASH_PROGRAM_DATA, CHUNK, address, data);
        if (status < 0) {
            return status;
        }
        address += CHUNK;
        data += CHUNK;
        left -= CHUNK;
    }
    // The last chunk carries 0 to 8 bytes, zero-filled to 8.
    std::uint8_t last[CHUNK] = {};
    // Here left is at most CHUNK, so the copy fits in last; the bytes beyond left stay zero.
    if (left > 0) {
        std::memcpy(last, data, left);
    }
    return send_chunk(OP_FLASH_PROGRAM_LAST, left, address, last);
}

void print_bytes(const std::uint8_t* bytes, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        console_print("%02X ", bytes[i]);
    }
}

// The second register is written only if the first write succeeded, and only after the delay.
StatusCode activate() {
    StatusCode status =
        mem_write(MEM_SPACE_REGISTERS, ACTIVATION_REGISTER_1, 1, &ACTIVATION_VALUE_1);
    if (status < 0) {
        return status;
    }
    delay_ms(ACTIVATION_DELAY_MS);
    return mem_write(MEM_SPACE_REGISTERS, ACTIVATION_REGISTER_2, 1, &ACTIVATION_VALUE_2);
}

// One section into buffer, in slices between which the progress line moves;
// the reads sent are those of one flash_read of the whole section.
StatusCode read_section(int number, std::uint32_t address, std::uint8_t* buffer) {
    constexpr std::uint32_t SLICE = 1024;
    // Progress is reported before each 1024-byte read, so the line shows the bytes finished so
    // far. The first failed read ends the section with that status.
    for (std::uint32_t done = 0; done < IMAGE_BUFFER_SIZE; done += SLICE) {
        progress("read", number, done, IMAGE_BUFFER_SIZE);
        const StatusCode status = flash_read(address + done, SLICE, buffer + done);
        if (status < 0) {
            return status;
        }
    }
    return STATUS_OK;
}

}  // namespace

StatusCode program_section(const FlashPart& part, const std::uint8_t* data, std::uint32_t address,
                           std::uint32_t length) {
    // Printed before any command, so the "Done" or "Fail" from the next step ends the same line.
    console_print("Update Section %d  ", section_number(address));
    const StatusCode status = program_commands(part, data, address, length);
    // Any status other than STATUS_OK prints "Fail"; the status itself is returned unchanged.
    console_print("%s\n", status == STATUS_OK ? "Done" : "Fail");
    return status;
}

StatusCode verify_section(const std::uint8_t* data, std::uint32_t address, std::uint32_t length) {
    console_print("Verify Section %d  ", section_number(address));
    std::uint32_t offset = 0;
    // A length of 0 skips the loop and prints "OK" without any read.
    std::uint32_t chunk = length < CHUNK ? length : CHUNK;
    while (offset < length) {
        progress("read-back", section_number(address), offset, length);
        std::uint8_t read[CHUNK];
        const StatusCode status = mailbox_read(MEM_SPACE_FLASH, static_cast<std::uint16_t>(chunk),
                                               address + offset, 0, 0, read);
        if (status < 0) {
            console_print("Fail\n");
            return status;
        }
        if (std::memcmp(read, data + offset, chunk) != 0) {
            // SRC is labelled with the offset in data, but DST is labelled with the absolute flash
            // address.
            console_print("Miss Compare\nSRC %08X  ", offset);
            print_bytes(data + offset, chunk);
            console_print("\nDST %08X  ", address + offset);
            print_bytes(read, chunk);
            console_print("\n");
            return ERR_DATA_MISMATCH;
        }
        offset += chunk;
        // The chunk shrinks only for the final tail. With CHUNK 8 and length 20, the chunks are 8,
        // 8 and 4. After the last one, length - offset is 0 and the loop ends.
        if (length - offset < CHUNK) {
            chunk = length - offset;
        }
    }
    console_print("OK\n");
    return STATUS_OK;
}

StatusCode update_flash(const FlashPart& part, const std::uint8_t* data, std::uint32_t length) {
    // Programming past the end of the chip would wrap to its start and
    // overwrite the image's first bytes: refuse before anything is erased.
    if (length > flash_part_bytes(part)) {
        return ERR_INVALID_PARAMETER;
    }
    // A two-section part gets the same image in both sections when it fits one. For example, a 40
    // KiB image on a 128 KiB part goes to addresses 0 and 0x10000. A 70 KiB image goes only to
    // address 0, running on into the second section.
    const int sections = flash_section_count(part) == 2 && length <= FLASH_SECTION_BYTES ? 2 : 1;
    for (int i = 0; i < sections; ++i) {
        const std::uint32_t address = static_cast<std::uint32_t>(i) * FLASH_SECTION_BYTES;
        StatusCode status = program_section(part, data, address, length);
        // Update and verify are recorded separately under the 1-based section number. A failure
        // stops before the section's verify, any later section, and activation.
        record_section(i + 1, "update", status);
        if (status < 0) {
            return status;
        }
        status = verify_section(data, address, length);
        record_section(i + 1, "verify", status);
        if (status < 0) {
            return status;
        }
    }
    const StatusCode activated = activate();
    // Activation is recorded under section number 0, apart from the numbered sections.
    record_section(0, "activate", activated);
    return activated;
}

StatusCode verify_flash(const FlashPart& part, std::uint8_t* buffer) {
    StatusCode result = STATUS_OK;
    // Every section is read and checked even after one fails; result, once set to
    // ERR_DATA_MISMATCH, stays set.
    for (int number = 1; number <= flash_section_count(part); ++number) {
        console_print("Section %d  ", number);
        const std::uint32_t address = static_cast<std::uint32_t>(number - 1) * FLASH_SECTION_BYTES;
        // A failed read counts as a mismatch; its mailbox status is not passed on.
        if (read_section(number, address, buffer) < 0) {
            result = ERR_DATA_MISMATCH;
            console_print("Fail\n");
            record_section(number, "check", ERR_DATA_MISMATCH);
            continue;
        }
        const StatusCode status = validate_image(buffer, IMAGE_BUFFER_SIZE);
        if (status < 0) {
            result = ERR_DATA_MISMATCH;
        }
        console_print("%s\n", status != STATUS_OK ? "Fail" : "Pass");
        record_section(number, "check", status != STATUS_OK ? ERR_DATA_MISMATCH : STATUS_OK);
    }
    return result;
}

}  // namespace korvfw
