// SPDX-License-Identifier: Apache-2.0
#include "flash/catalogue.h"

#include "base/console.h"
#include "base/verbose.h"
#include "mailbox/mailbox.h"
#include "mailbox/transfer.h"

namespace korvfw {
namespace {

// The one part that needs the three set-up commands after identification.
constexpr std::uint8_t PART_SETUP_ID[3] = {0xC2, 0x22, 0x10};

constexpr std::uint32_t FLASH_SETUP_IDENTIFY = 0x80;
constexpr std::uint32_t FLASH_SETUP_PART = 0x20;
constexpr std::uint32_t PART_SETUP_1_DATA = 0x06;
constexpr std::uint32_t PART_SETUP_2_DATA = 0x0301;  // bytes 0x01, then 0x03

StatusCode send_flash_command(std::uint8_t opcode, std::uint16_t length, std::uint32_t data) {
    return mailbox_send({opcode, MEM_SPACE_FLASH, length, 0, data, 0});
}

// Each step only after the one before it succeeded; the outcome is not reported.
void run_part_setup() {
    if (send_flash_command(OP_FLASH_SETUP, 1, FLASH_SETUP_PART) < 0) {
        return;
    }
    if (send_flash_command(OP_FLASH_PART_SETUP_1, 1, PART_SETUP_1_DATA) < 0) {
        return;
    }
    send_flash_command(OP_FLASH_PART_SETUP_2, 2, PART_SETUP_2_DATA);
}

}  // namespace

bool flash_id_matches(const FlashPart& part, const std::uint8_t answer[3]) {
    return answer[0] == part.id[0] && answer[1] == part.id[1] &&
           (part.id[2] == FLASH_ID_ANY || answer[2] == part.id[2]);
}

const FlashPart* find_flash_part() {
    const FlashPart* found = nullptr;
    for (const FlashPart& part : FLASH_CATALOGUE) {
        // Sent anew for every record, even when the ID command repeats.
        std::uint8_t answer[FLASH_ID_LENGTH] = {};
        if (mailbox_read(MEM_SPACE_SPI, FLASH_ID_LENGTH, part.id_parameter, part.id_opcode, 0,
                         answer) != STATUS_OK) {
            break;
        }
        if (flash_id_matches(part, answer)) {
            if (verbose()) {
                console_print("\nreadid %x %x %x", answer[0], answer[1], answer[2]);
            }
            found = &part;
            break;
        }
    }
    if (verbose()) {
        console_print("\n");
    }
    return found;
}

const FlashPart* identify_flash() {
    // Identification goes on whatever this set-up returns.
    send_flash_command(OP_FLASH_SETUP, 1, FLASH_SETUP_IDENTIFY);
    const FlashPart* part = find_flash_part();
    if (part != nullptr && part->id[0] == PART_SETUP_ID[0] && part->id[1] == PART_SETUP_ID[1] &&
        part->id[2] == PART_SETUP_ID[2]) {
        run_part_setup();
    }
    return part;
}

const FlashPart* find_flash_part_by_name(std::string_view part_name) {
    for (const FlashPart& part : FLASH_CATALOGUE) {
        if (part_name == part.part_name) {
            return &part;
        }
    }
    return nullptr;
}

}  // namespace korvfw
