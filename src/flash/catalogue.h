// SPDX-License-Identifier: Apache-2.0
// The catalogue of supported SPI flash parts and the identification of the
// part fitted behind the current controller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace korvfw {

// Flash commands of the mailbox; all go to MEM_SPACE_FLASH.
inline constexpr std::uint8_t OP_FLASH_SETUP = 0x1B;
inline constexpr std::uint8_t OP_FLASH_PART_SETUP_1 = 0x19;
inline constexpr std::uint8_t OP_FLASH_PART_SETUP_2 = 0x1C;
inline constexpr std::uint8_t OP_FLASH_ERASE = 0x30;
inline constexpr std::uint8_t OP_FLASH_PROGRAM_START = 0x11;
inline constexpr std::uint8_t OP_FLASH_PROGRAM_START_ALT = 0x1D;
inline constexpr std::uint8_t OP_FLASH_PROGRAM_DATA = 0x1E;
inline constexpr std::uint8_t OP_FLASH_PROGRAM_LAST = 0x1F;

// Bytes of an ID read; an expected third byte of FLASH_ID_ANY matches any answer.
inline constexpr std::uint16_t FLASH_ID_LENGTH = 3;
inline constexpr std::uint8_t FLASH_ID_ANY = 0xFF;
// Maker ID of the parts that take OP_FLASH_PROGRAM_START_ALT.
inline constexpr std::uint8_t FLASH_MAKER_SST = 0xBF;
// Sector and chip sizes are counted in these units.
inline constexpr std::uint32_t FLASH_UNIT_BYTES = 4096;

// One catalogue record. The first eight bytes, id_opcode to id[0], are the
// parameter block that the erase command hands to the firmware.
struct FlashPart {
    std::uint8_t id_opcode;            // SPI opcode that reads the chip's ID
    std::uint8_t id_parameter;         // parameter of the ID read
    std::uint8_t chip_erase_opcode;    // passed to the firmware only
    std::uint8_t sector_units;         // erase-sector size in 4 KiB units, never 0
    std::uint8_t chip_units;           // chip size in 4 KiB units
    std::uint8_t sector_erase_opcode;  // passed to the firmware only
    std::uint8_t aux_param;            // passed to the firmware only
    std::uint8_t id[3];                // maker ID, then two device bytes
    const char* maker;
    const char* part_name;
};

// Searched in this order: the first record whose ID matches wins. Every field
// is given in every record (a field left out would be zero).
inline constexpr FlashPart FLASH_CATALOGUE[] = {
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 16,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0xC2, 0x20, 0x10},
     .maker = "MXIC",
     .part_name = "MX25X512X"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 32,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0xC2, 0x20, 0x11},
     .maker = "MXIC",
     .part_name = "MX25L10X5C"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 16,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0xC2, 0x22, 0x10},
     .maker = "MXIC",
     .part_name = "MX25L5121E"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 32,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0xC2, 0x22, 0x11},
     .maker = "MXIC",
     .part_name = "MX25L1021E"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 128,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0xC2, 0x20, 0x13},
     .maker = "MXIC",
     .part_name = "MX25L4006E"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xC7,
     .sector_units = 8,
     .chip_units = 16,
     .sector_erase_opcode = 0xD8,
     .aux_param = 0x16,
     .id = {0x20, 0x20, 0x10},
     .maker = "NUMONYX",
     .part_name = "M25P05A"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xC7,
     .sector_units = 8,
     .chip_units = 32,
     .sector_erase_opcode = 0xD8,
     .aux_param = 0x16,
     .id = {0x20, 0x20, 0x11},
     .maker = "NUMONYX",
     .part_name = "M25P10A"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xC7,
     .sector_units = 16,
     .chip_units = 32,
     .sector_erase_opcode = 0xD8,
     .aux_param = 0x16,
     .id = {0x20, 0x80, 0x11},
     .maker = "NUMONYX",
     .part_name = "M25PE10"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xC7,
     .sector_units = 16,
     .chip_units = 64,
     .sector_erase_opcode = 0xD8,
     .aux_param = 0x16,
     .id = {0x20, 0x80, 0x12},
     .maker = "NUMONYX",
     .part_name = "M25PE20"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xD8,
     .sector_units = 16,
     .chip_units = 32,
     .sector_erase_opcode = 0xD8,
     .aux_param = 0x16,
     .id = {0x20, 0x40, 0x11},
     .maker = "NUMONYX",
     .part_name = "M45PE10"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xC7,
     .sector_units = 1,
     .chip_units = 16,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0x1C, 0x31, 0x10},
     .maker = "EON",
     .part_name = "EN25XF05"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xC7,
     .sector_units = 1,
     .chip_units = 32,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0x1C, 0x31, 0x11},
     .maker = "EON",
     .part_name = "EN25XF10"},
    {.id_opcode = 0x15,
     .id_parameter = 0,
     .chip_erase_opcode = 0x62,
     .sector_units = 8,
     .chip_units = 16,
     .sector_erase_opcode = 0x52,
     .aux_param = 0x16,
     .id = {0x1F, 0x65, 0xFF},
     .maker = "ATMEL",
     .part_name = "AT25F512X"},
    {.id_opcode = 0x15,
     .id_parameter = 0,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 32,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0x1F, 0x66, 0xFF},
     .maker = "ATMEL",
     .part_name = "AT25FS010"},
    {.id_opcode = 0xAB,
     .id_parameter = 3,
     .chip_erase_opcode = 0xC7,
     .sector_units = 1,
     .chip_units = 16,
     .sector_erase_opcode = 0xD7,
     .aux_param = 0x16,
     .id = {0x9D, 0x7B, 0x7F},
     .maker = "PFLASH",
     .part_name = "PM25LV512A"},
    {.id_opcode = 0xAB,
     .id_parameter = 3,
     .chip_erase_opcode = 0xC7,
     .sector_units = 1,
     .chip_units = 32,
     .sector_erase_opcode = 0xD7,
     .aux_param = 0x16,
     .id = {0x9D, 0x7C, 0x7F},
     .maker = "PFLASH",
     .part_name = "PM25LV010A"},
    {.id_opcode = 0x90,
     .id_parameter = 3,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 16,
     .sector_erase_opcode = 0xD7,
     .aux_param = 0x16,
     .id = {0x9D, 0x05, 0x7F},
     .maker = "PFLASH",
     .part_name = "PM25LD512C"},
    {.id_opcode = 0x90,
     .id_parameter = 3,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 32,
     .sector_erase_opcode = 0xD7,
     .aux_param = 0x16,
     .id = {0x9D, 0x10, 0x7F},
     .maker = "PFLASH",
     .part_name = "PM25LD010X"},
    {.id_opcode = 0x90,
     .id_parameter = 3,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 64,
     .sector_erase_opcode = 0xD7,
     .aux_param = 0x16,
     .id = {0x9D, 0x11, 0x7F},
     .maker = "PFLASH",
     .part_name = "PM25LD020C"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xC7,
     .sector_units = 1,
     .chip_units = 16,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0x37, 0x30, 0x10},
     .maker = "AMIC",
     .part_name = "A25L512"},
    {.id_opcode = 0x9F,
     .id_parameter = 0,
     .chip_erase_opcode = 0xC7,
     .sector_units = 1,
     .chip_units = 32,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0x37, 0x30, 0x11},
     .maker = "AMIC",
     .part_name = "A25L010"},
    {.id_opcode = 0x90,
     .id_parameter = 3,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 16,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0xBF, 0x48, 0xBF},
     .maker = "SST",
     .part_name = "SST25VF512X"},
    {.id_opcode = 0x90,
     .id_parameter = 3,
     .chip_erase_opcode = 0x60,
     .sector_units = 1,
     .chip_units = 32,
     .sector_erase_opcode = 0x20,
     .aux_param = 0x16,
     .id = {0xBF, 0x49, 0xBF},
     .maker = "SST",
     .part_name = "SST25VF010A"},
};
inline constexpr std::size_t FLASH_CATALOGUE_SIZE = std::size(FLASH_CATALOGUE);

// The eight bytes sent with the erase command, in block order.
inline constexpr std::array<std::uint8_t, 8> parameter_block(const FlashPart& part) {
    return {part.id_opcode,  part.id_parameter,        part.chip_erase_opcode, part.sector_units,
            part.chip_units, part.sector_erase_opcode, part.aux_param,         part.id[0]};
}

inline constexpr std::uint32_t flash_part_bytes(const FlashPart& part) {
    return std::uint32_t{part.chip_units} * FLASH_UNIT_BYTES;
}

// The size of the largest catalogued part: no image file longer than this can
// go into any controller.
inline constexpr std::uint32_t largest_flash_part_bytes() {
    std::uint32_t largest = 0;
    for (const FlashPart& part : FLASH_CATALOGUE) {
        if (flash_part_bytes(part) > largest) {
            largest = flash_part_bytes(part);
        }
    }
    return largest;
}
inline constexpr std::uint32_t LARGEST_FLASH_PART_BYTES = largest_flash_part_bytes();

// Whether three ID bytes read from a chip match the record: the maker and the
// first device byte exactly, the third unless the record expects FLASH_ID_ANY.
bool flash_id_matches(const FlashPart& part, const std::uint8_t answer[3]);

// Reads the ID of every record in catalogue order until one matches. A failed
// read ends the search with no part. Prints the verbose readid lines.
const FlashPart* find_flash_part();

// Sends the flash set-up, finds the part and, for the one part that needs it
// (ID C2 22 10), runs its set-up. nullptr when no record matches.
const FlashPart* identify_flash();

// The record with this part name (case-sensitive), or nullptr.
const FlashPart* find_flash_part_by_name(std::string_view part_name);

}  // namespace korvfw
