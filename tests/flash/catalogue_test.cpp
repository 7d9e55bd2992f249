// SPDX-License-Identifier: Apache-2.0
#include "flash/catalogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace korvfw {
namespace {

// The supported parts as the hardware list gives them, in search order:
// No. maker part id_opcode id_parameter chip_erase sector_units chip_units
// sector_erase aux id.
constexpr const char* PART_LIST = R"(
1 MXIC MX25X512X 0x9F 0 0x60 1 16 0x20 0x16 C2 20 10
2 MXIC MX25L10X5C 0x9F 0 0x60 1 32 0x20 0x16 C2 20 11
3 MXIC MX25L5121E 0x9F 0 0x60 1 16 0x20 0x16 C2 22 10
4 MXIC MX25L1021E 0x9F 0 0x60 1 32 0x20 0x16 C2 22 11
5 MXIC MX25L4006E 0x9F 0 0x60 1 128 0x20 0x16 C2 20 13
6 NUMONYX M25P05A 0x9F 0 0xC7 8 16 0xD8 0x16 20 20 10
7 NUMONYX M25P10A 0x9F 0 0xC7 8 32 0xD8 0x16 20 20 11
8 NUMONYX M25PE10 0x9F 0 0xC7 16 32 0xD8 0x16 20 80 11
9 NUMONYX M25PE20 0x9F 0 0xC7 16 64 0xD8 0x16 20 80 12
10 NUMONYX M45PE10 0x9F 0 0xD8 16 32 0xD8 0x16 20 40 11
11 EON EN25XF05 0x9F 0 0xC7 1 16 0x20 0x16 1C 31 10
12 EON EN25XF10 0x9F 0 0xC7 1 32 0x20 0x16 1C 31 11
13 ATMEL AT25F512X 0x15 0 0x62 8 16 0x52 0x16 1F 65 FF
14 ATMEL AT25FS010 0x15 0 0x60 1 32 0x20 0x16 1F 66 FF
15 PFLASH PM25LV512A 0xAB 3 0xC7 1 16 0xD7 0x16 9D 7B 7F
16 PFLASH PM25LV010A 0xAB 3 0xC7 1 32 0xD7 0x16 9D 7C 7F
17 PFLASH PM25LD512C 0x90 3 0x60 1 16 0xD7 0x16 9D 05 7F
18 PFLASH PM25LD010X 0x90 3 0x60 1 32 0xD7 0x16 9D 10 7F
19 PFLASH PM25LD020C 0x90 3 0x60 1 64 0xD7 0x16 9D 11 7F
20 AMIC A25L512 0x9F 0 0xC7 1 16 0x20 0x16 37 30 10
21 AMIC A25L010 0x9F 0 0xC7 1 32 0x20 0x16 37 30 11
22 SST SST25VF512X 0x90 3 0x60 1 16 0x20 0x16 BF 48 BF
23 SST SST25VF010A 0x90 3 0x60 1 32 0x20 0x16 BF 49 BF
)";

TEST(FlashCatalogue, MatchesThePartListInOrder) {
    std::istringstream rows(PART_LIST);
    std::string line;
    std::size_t index = 0;
    while (std::getline(rows, line)) {
        // The raw string begins and ends with a newline, so getline yields empty lines that carry
        // no record and must not advance index.
        if (line.empty()) {
            continue;
        }
        // ASSERT stops the test before FLASH_CATALOGUE[index] is read past its end when the list
        // has more rows than the catalogue.
        ASSERT_LT(index, FLASH_CATALOGUE_SIZE);
        unsigned no, opcode, parameter, chip_erase, sector_units, chip_units, sector_erase, aux,
            id0, id1, id2;
        char maker[16], name[16];
        // %15s leaves room for the terminator in the 16-char buffers, and %x accepts bare hex such
        // as C2 as well as 0x-prefixed values; any count other than 13 means the row did not parse
        // fully.
        ASSERT_EQ(std::sscanf(line.c_str(), "%u %15s %15s %x %u %x %u %u %x %x %x %x %x", &no,
                              maker, name, &opcode, &parameter, &chip_erase, &sector_units,
                              &chip_units, &sector_erase, &aux, &id0, &id1, &id2),
                  13)
            << line;
        // Each parsed row is compared field by field with the entry at the same index, so both
        // content and search order are checked; the count check after the loop catches a catalogue
        // longer than the list.
        const FlashPart& part = FLASH_CATALOGUE[index];
        SCOPED_TRACE(line);
        // Row numbers are 1-based, so row 10 (M45PE10) must sit at index 9.
        EXPECT_EQ(no, index + 1);
        EXPECT_STREQ(part.maker, maker);
        EXPECT_STREQ(part.part_name, name);
        EXPECT_EQ(part.id_opcode, opcode);
        EXPECT_EQ(part.id_parameter, parameter);
        EXPECT_EQ(part.chip_erase_opcode, chip_erase);
        EXPECT_EQ(part.sector_units, sector_units);
        EXPECT_EQ(part.chip_units, chip_units);
        EXPECT_EQ(part.sector_erase_opcode, sector_erase);
        EXPECT_EQ(part.aux_param, aux);
        EXPECT_EQ(part.id[0], id0);
        EXPECT_EQ(part.id[1], id1);
        EXPECT_EQ(part.id[2], id2);
        ++index;
    }
    EXPECT_EQ(index, FLASH_CATALOGUE_SIZE);
}

TEST(FlashCatalogue, RecordsKeepTheirRules) {
    for (const FlashPart& part : FLASH_CATALOGUE) {
        SCOPED_TRACE(part.part_name);
        // In the list, opcodes 0xAB and 0x90 always come with parameter 3 and 0x9F and 0x15 with
        // 0; no other opcode is allowed.
        const bool addressed = part.id_opcode == 0xAB || part.id_opcode == 0x90;
        EXPECT_TRUE(addressed || part.id_opcode == 0x9F || part.id_opcode == 0x15);
        EXPECT_EQ(part.id_parameter, addressed ? 3 : 0);
        EXPECT_EQ(part.aux_param, 0x16);
        EXPECT_TRUE(part.sector_units == 1 || part.sector_units == 8 || part.sector_units == 16);
        EXPECT_TRUE(part.chip_units == 16 || part.chip_units == 32 || part.chip_units == 64 ||
                    part.chip_units == 128);
        EXPECT_NE(part.id[0], FLASH_ID_ANY);
        // The lookup must return this very record, which fails if an earlier record carries the
        // same name.
        EXPECT_EQ(find_flash_part_by_name(part.part_name), &part);
    }
    // An absent name and a lower-case spelling of MX25X512X both give nullptr, so lookup is exact
    // and case-sensitive.
    EXPECT_EQ(find_flash_part_by_name("W25X10"), nullptr);
    EXPECT_EQ(find_flash_part_by_name("mx25x512x"), nullptr);
}

// A field left out of a record's initializer is silently zero: every record
// names every field with a value that field never takes as zero or empty.
TEST(FlashCatalogue, EveryRecordGivesEveryField) {
    for (const FlashPart& part : FLASH_CATALOGUE) {
        ASSERT_NE(part.part_name, nullptr);
        SCOPED_TRACE(part.part_name);
        EXPECT_NE(part.part_name[0], '\0');
        ASSERT_NE(part.maker, nullptr);
        EXPECT_NE(part.maker[0], '\0');
        EXPECT_NE(part.id_opcode, 0);
        EXPECT_NE(part.chip_erase_opcode, 0);
        EXPECT_NE(part.sector_units, 0);
        EXPECT_NE(part.chip_units, 0);
        // Each chip is a whole number of sectors; for example, M25PE20 has 64 chip units and
        // 16-unit sectors, which gives 4 sectors.
        EXPECT_EQ(part.chip_units % part.sector_units, 0);
        EXPECT_NE(part.sector_erase_opcode, 0);
        EXPECT_NE(part.aux_param, 0);
        EXPECT_NE(part.id[0], 0);
        EXPECT_NE(part.id[1], 0);
        EXPECT_NE(part.id[2], 0);
    }
}

// The block is sent with the erase command: id_opcode to id[0], in this order.
TEST(FlashCatalogue, ParameterBlockRunsFromIdOpcodeToMakerId) {
    // Index 9 is M45PE10; the expected bytes are its listed id_opcode, id_parameter, chip erase,
    // sector units, chip units, sector erase and aux values, followed by maker id 0x20.
    const FlashPart& m45pe10 = FLASH_CATALOGUE[9];
    const std::array<std::uint8_t, 8> expected = {0x9F, 0, 0xD8, 16, 32, 0xD8, 0x16, 0x20};
    EXPECT_EQ(parameter_block(m45pe10), expected);
    // static_assert requires parameter_block to be usable at compile time; index 21 is
    // SST25VF512X, whose last byte must be its maker id BF.
    static_assert(parameter_block(FLASH_CATALOGUE[21])[7] == FLASH_MAKER_SST);
}

// Each chip answers its own ID command with its ID (an open third byte with any
// value); no earlier record that reads the ID the same way may claim it.
TEST(FlashCatalogue, NoRecordIsShadowedByAnEarlierOne) {
    // The catalogue is searched in order, so an earlier record that accepts a later chip's answer
    // under the same ID command would always win; every answer of every record is checked against
    // all records before it.
    for (std::size_t i = 0; i < FLASH_CATALOGUE_SIZE; ++i) {
        const FlashPart& part = FLASH_CATALOGUE[i];
        const bool open = part.id[2] == FLASH_ID_ANY;
        // An open third byte runs the loop over 0 through 0xFF, which is 256 answers; otherwise
        // the loop makes one pass with the exact byte. The unsigned counter can reach 0x100, so
        // the loop ends.
        for (unsigned third = open ? 0 : part.id[2]; third <= (open ? 0xFFu : part.id[2]);
             ++third) {
            const std::uint8_t answer[3] = {part.id[0], part.id[1],
                                            static_cast<std::uint8_t>(third)};
            // The record must accept its own answer first, otherwise the shadowing checks below
            // would prove nothing.
            ASSERT_TRUE(flash_id_matches(part, answer));
            for (std::size_t j = 0; j < i; ++j) {
                const FlashPart& earlier = FLASH_CATALOGUE[j];
                // Records read with a different opcode or parameter get a different answer from
                // the chip, so they cannot shadow this one.
                if (earlier.id_opcode == part.id_opcode &&
                    earlier.id_parameter == part.id_parameter) {
                    EXPECT_FALSE(flash_id_matches(earlier, answer))
                        << part.part_name << " answer " << third << " is taken by "
                        << earlier.part_name;
                }
            }
        }
    }
}

// PM25LV512A (index 14) and SST25VF512X (index 21) list exact third bytes 7F and BF, so 00 must
// fail; AT25FS010 (index 13) lists FF and accepts 01, but a wrong device byte 67 still fails.
TEST(FlashCatalogue, ThirdByteIsExactUnlessOpen) {
    const std::uint8_t pm25_wrong[3] = {0x9D, 0x7B, 0x00};
    const std::uint8_t sst_wrong[3] = {0xBF, 0x48, 0x00};
    const std::uint8_t atmel_any[3] = {0x1F, 0x66, 0x01};
    const std::uint8_t atmel_wrong_device[3] = {0x1F, 0x67, 0xFF};
    EXPECT_FALSE(flash_id_matches(FLASH_CATALOGUE[14], pm25_wrong));
    EXPECT_FALSE(flash_id_matches(FLASH_CATALOGUE[21], sst_wrong));
    EXPECT_TRUE(flash_id_matches(FLASH_CATALOGUE[13], atmel_any));
    EXPECT_FALSE(flash_id_matches(FLASH_CATALOGUE[13], atmel_wrong_device));
}

}  // namespace
}  // namespace korvfw
