// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "flash/catalogue.h"
#include "flash_fixture.h"

namespace korvfw {
namespace {

using FlashTest = testing::FlashTest;

// Maps a found record back to its catalogue index by pointer difference, and null to
// FLASH_CATALOGUE_SIZE, so that "no part" compares in the case table like any other index.
std::size_t index_of(const FlashPart* part) {
    return part == nullptr ? FLASH_CATALOGUE_SIZE
                           : static_cast<std::size_t>(part - FLASH_CATALOGUE);
}

// One ID read per record, in catalogue order, each with the record's own command.
void expect_id_reads(const std::vector<MailboxCommand>& reads, std::size_t count) {
    // The ASSERT returns from this helper on a wrong count, so the loop below never indexes past
    // the logged reads.
    ASSERT_EQ(reads.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(reads[i].length, 3);
        // The fixture answers with the chip's ID only when data_low and parameter equal the fitted
        // command, so these two fields are what makes a read reach the chip.
        EXPECT_EQ(reads[i].data_low, FLASH_CATALOGUE[i].id_opcode) << i;
        EXPECT_EQ(reads[i].parameter, FLASH_CATALOGUE[i].id_parameter) << i;
        EXPECT_EQ(reads[i].data_high, 0u);
    }
}

// One case: the ID command the fitted chip answers, the three bytes it answers with, and the
// record identify_flash should return.
struct IdCase {
    std::uint8_t opcode;
    std::uint8_t parameter;
    std::array<std::uint8_t, 3> id;
    std::size_t record;  // index in the catalogue; FLASH_CATALOGUE_SIZE for none
};

TEST_F(FlashTest, IdentifiesByReadingEachRecordsIdUntilOneMatches) {
    const IdCase cases[] = {
        {0x9F, 0, {0xC2, 0x20, 0x10}, 0},   // the first record
        {0x9F, 0, {0xC2, 0x22, 0x11}, 3},   // a neighbour of C2 22 10: no set-up
        {0x15, 0, {0x1F, 0x65, 0x00}, 12},  // open third byte
        {0x15, 0, {0x1F, 0x66, 0x01}, 13},
        {0xAB, 3, {0x9D, 0x7B, 0x7F}, 14},
        {0x90, 3, {0x9D, 0x11, 0x7F}, 18},
        {0x90, 3, {0xBF, 0x49, 0xBF}, 22},                    // the last record
        {0xAB, 3, {0x9D, 0x7B, 0x00}, FLASH_CATALOGUE_SIZE},  // third byte is exact
        {0x90, 3, {0xBF, 0x48, 0x00}, FLASH_CATALOGUE_SIZE},
        {0xAB, 0, {0x9D, 0x7B, 0x7F}, FLASH_CATALOGUE_SIZE},  // wrong parameter: no answer
        {0x9F, 0, {0xFF, 0xFF, 0xFF}, FLASH_CATALOGUE_SIZE},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "record " << c.record << " opcode " << int(c.opcode));
        // Applies and empties the previous case's log, so the counts below start from zero.
        clear_log();
        fit_chip(c.opcode, c.parameter, c.id);
        EXPECT_EQ(index_of(identify_flash()), c.record);
        settle();
        ASSERT_FALSE(firmware.commands.empty());
        // Every identification opens with a one-byte flash set-up carrying 0x80, before any ID
        // read.
        const MailboxCommand& setup = firmware.commands[0];
        EXPECT_EQ(setup.opcode, OP_FLASH_SETUP);
        EXPECT_EQ(setup.space, MEM_SPACE_FLASH);
        EXPECT_EQ(setup.length, 1);
        EXPECT_EQ(setup.parameter, 0u);
        EXPECT_EQ(setup.data_low, 0x80u);
        // A match at record r takes r + 1 reads; with no match every record is read once. For
        // record 3 that is 4 reads; for none it is min(SIZE + 1, SIZE) = SIZE.
        const std::size_t reads = std::min(c.record + 1, FLASH_CATALOGUE_SIZE);
        expect_id_reads(commands_with(OP_READ, MEM_SPACE_SPI), reads);
        // The +1 is the leading set-up, so no case here gets the part set-up.
        EXPECT_EQ(firmware.commands.size(), reads + 1);  // no part set-up
    }
    EXPECT_EQ(out.text, "");  // quiet without the verbose level
}

TEST_F(FlashTest, OnlyC22210GetsThePartSetUp) {
    fit_chip(0x9F, 0, {0xC2, 0x22, 0x10});
    EXPECT_EQ(identify_flash(), &FLASH_CATALOGUE[2]);
    settle();
    // One set-up, ID reads for records 0 to 2, then three part set-up commands, which sit at
    // indices 4 to 6.
    ASSERT_EQ(firmware.commands.size(), 1u + 3u + 3u);
    const MailboxCommand expected[] = {
        {OP_FLASH_SETUP, MEM_SPACE_FLASH, 1, 0, 0x20, 0},
        {OP_FLASH_PART_SETUP_1, MEM_SPACE_FLASH, 1, 0, 0x06, 0},
        {OP_FLASH_PART_SETUP_2, MEM_SPACE_FLASH, 2, 0, 0x0301, 0},
    };
    for (int i = 0; i < 3; ++i) {
        const MailboxCommand& c = firmware.commands[4 + i];
        EXPECT_EQ(command_header(c), command_header(expected[i])) << i;
        EXPECT_EQ(c.parameter, 0u);
        EXPECT_EQ(c.data_low, expected[i].data_low) << i;
        EXPECT_EQ(c.data_high, 0u);
    }
}

// A failed set-up step skips the rest of the set-up but keeps the part.
TEST_F(FlashTest, PartSetUpStopsSilentlyAtAFailedStep) {
    fit_chip(0x9F, 0, {0xC2, 0x22, 0x10});
    // The fifth logged command, index 4, is the first part set-up step; its poll reports status
    // 0xFF.
    fail_once_after(5);  // at the poll that takes the 0x1B/0x20 step
    EXPECT_EQ(identify_flash(), &FLASH_CATALOGUE[2]);
    settle();
    // The two later set-up steps are never posted, yet identify_flash still returns record 2.
    ASSERT_EQ(firmware.commands.size(), 5u);
    EXPECT_EQ(firmware.commands[4].opcode, OP_FLASH_SETUP);
    EXPECT_EQ(firmware.commands[4].data_low, 0x20u);
    EXPECT_EQ(out.text, "");
}

// A read that fails at record k ends the search after k reads.
TEST_F(FlashTest, AFailedIdReadEndsTheSearchWithNoPart) {
    for (const std::size_t k : {std::size_t{1}, std::size_t{13}, std::size_t{20}}) {
        SCOPED_TRACE(k);
        clear_log();
        // As stall_after does, the larger clock step lets the wait on the silent firmware time out
        // rather than hang.
        firmware.commands_before_silence = static_cast<int>(k);  // set-up + k - 1 reads answered
        clock.step = 100;
        // The chip fits the last record, so without the silence the search would read every
        // record.
        fit_chip(0x90, 3, {0xBF, 0x49, 0xBF});
        EXPECT_EQ(identify_flash(), nullptr);
        expect_id_reads(commands_with(OP_READ, MEM_SPACE_SPI), k);
    }
}

TEST_F(FlashTest, IdentificationGoesOnAfterAFailedFirstSetUp) {
    fit_chip(0x9F, 0, {0x20, 0x80, 0x12});
    bool first = true;
    auto inner = bus.on_read;
    bus.on_read = [&first, inner](const testing::ConfigAccess& a, std::uint32_t* value) {
        // Only the first status read is replaced with 0xFF, failing the leading set-up; all later
        // reads go to the normal handler.
        if (first && a.reg == MBOX_STATUS) {
            first = false;
            *value = 0xFF;
            return true;
        }
        return inner(a, value);
    };
    EXPECT_EQ(identify_flash(), &FLASH_CATALOGUE[8]);
    // The failed set-up is never logged, yet the search still reads records 0 to 8 and finds
    // record 8.
    EXPECT_EQ(commands_with(OP_FLASH_SETUP, MEM_SPACE_FLASH).size(), 0u);
    expect_id_reads(commands_with(OP_READ, MEM_SPACE_SPI), 9);
}

TEST_F(FlashTest, VerboseShowsTheBytesReadThenOneLineEnd) {
    verbose_raise();
    fit_chip(0x15, 0, {0x1F, 0x65, 0x00});
    EXPECT_EQ(identify_flash(), &FLASH_CATALOGUE[12]);
    // Only the matching read's bytes are printed, in lowercase hex without zero padding (00 shows
    // as 0); the twelve reads answered FF FF FF before it print nothing.
    EXPECT_EQ(out.text, "\nreadid 1f 65 0\n");

    out.text.clear();
    fit_chip(0x9F, 0, {0xC2, 0x22, 0x10});
    EXPECT_EQ(identify_flash(), &FLASH_CATALOGUE[2]);
    EXPECT_EQ(out.text, "\nreadid c2 22 10\n");

    out.text.clear();
    fit_chip(0x9F, 0, {0xEF, 0x30, 0x11});
    // An ID that no record has leaves only the opening newline.
    EXPECT_EQ(identify_flash(), nullptr);
    EXPECT_EQ(out.text, "\n");

    out.text.clear();
    // The log is not cleared, so the limit counts from the current size: this call's set-up and
    // two reads are answered, and the failed third read also prints only the newline.
    firmware.commands_before_silence = static_cast<int>(firmware.commands.size()) + 3;
    clock.step = 100;
    EXPECT_EQ(identify_flash(), nullptr);
    EXPECT_EQ(out.text, "\n");
}

}  // namespace
}  // namespace korvfw
