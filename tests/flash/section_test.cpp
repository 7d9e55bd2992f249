// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "flash/sections.h"
#include "flash_fixture.h"

namespace korvfw {
namespace {

using FlashTest = testing::FlashTest;

// The records are picked by catalogue index; the sector and part sizes beside them are what the
// cases below rely on.
const FlashPart& MX25X512X = FLASH_CATALOGUE[0];   // 4 KiB sectors, 64 KiB
const FlashPart& MX25L10X5C = FLASH_CATALOGUE[1];  // 4 KiB sectors, 128 KiB
const FlashPart& MX25L4006E = FLASH_CATALOGUE[4];  // 4 KiB sectors, 512 KiB
const FlashPart& M25P05A = FLASH_CATALOGUE[5];     // 32 KiB sectors
const FlashPart& M25PE10 = FLASH_CATALOGUE[7];     // 64 KiB sectors, 128 KiB

// Deterministic test bytes: i * 7 wraps modulo 256 and the i / 251 term shifts the sequence every
// 251 bytes, so a chunk sent from the wrong offset differs from the expected one. For example, i =
// 0 gives 3, i = 1 gives 10 and i = 251 gives 1761 mod 256 = 225.
std::vector<std::uint8_t> pattern(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + 3);
    }
    return bytes;
}

// Little-endian, as the fixture unpacks data_low and data_high (byte i from bits 8 * (i % 4));
// p[3] is widened first so that the shift by 24 stays unsigned. {1, 2, 3, 4} gives 0x04030201.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct ProgramCase {
    const FlashPart* part;
    std::uint32_t address;
    std::uint32_t length;
    std::uint16_t sectors;
};

TEST_F(FlashTest, ProgramsASectionInEightByteChunksAfterTheErase) {
    // The sector counts follow from length and sector size: 0x10000 gives 16 sectors of 4 KiB, 2
    // of 32 KiB or 1 of 64 KiB; 4097 bytes need 2 sectors of 4 KiB; 13 and 8 bytes need 1; length
    // 0 needs none.
    const ProgramCase cases[] = {
        {&MX25X512X, 0, 0x10000, 16}, {&M25P05A, 0, 0x10000, 2}, {&M25PE10, 0x10000, 0x10000, 1},
        {&MX25X512X, 0, 13, 1},       {&MX25X512X, 0, 8, 1},     {&MX25L10X5C, 0x10000, 4097, 2},
        {&MX25X512X, 0, 0, 0},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.part->part_name << " length " << c.length);
        clear_log();
        out.text.clear();
        const std::vector<std::uint8_t> data = pattern(c.length);
        ASSERT_EQ(program_section(*c.part, data.data(), c.address, c.length), STATUS_OK);
        settle();
        // The section number comes from the start address: 0 prints section 1, and 0x10000 prints
        // section 2.
        EXPECT_EQ(out.text,
                  c.address == 0 ? "Update Section 1  Done\n" : "Update Section 2  Done\n");

        // The data chunks are all but the final one, which carries 1 to 8 bytes, or none for
        // length 0. For 13 bytes that is 1 data chunk and a final 5; for 8, none and a final 8;
        // for 4097, 512 and a final 1.
        const std::uint32_t chunks = c.length > 8 ? (c.length - 1) / 8 : 0;
        const auto& log = firmware.commands;
        // Erase, start, the data chunks, and the final chunk.
        ASSERT_EQ(log.size(), 2 + chunks + 1);
        // The erase carries the part's 8-byte parameter block as two little-endian words. The
        // fixture takes data_low's top byte, times FLASH_UNIT_BYTES, as the sector size, so this
        // block also sets how much the emulated erase clears.
        const std::array<std::uint8_t, 8> block = parameter_block(*c.part);
        EXPECT_EQ(command_header(log[0]),
                  command_header({OP_FLASH_ERASE, MEM_SPACE_FLASH, c.sectors, 0, 0, 0}));
        EXPECT_EQ(log[0].parameter, c.address);
        EXPECT_EQ(log[0].data_low, le32(block.data()));
        EXPECT_EQ(log[0].data_high, le32(block.data() + 4));
        EXPECT_EQ(command_header(log[1]),
                  command_header({OP_FLASH_PROGRAM_START, MEM_SPACE_FLASH, 0, 0, 0, 0}));
        EXPECT_EQ(log[1].parameter, c.address);
        EXPECT_EQ(log[1].data_low | log[1].data_high, 0u);
        // ASSERT stops at the first wrong chunk rather than reporting thousands for the 64 KiB
        // cases.
        for (std::uint32_t i = 0; i < chunks; ++i) {
            const MailboxCommand& chunk = log[2 + i];
            ASSERT_EQ(command_header(chunk),
                      command_header({OP_FLASH_PROGRAM_DATA, MEM_SPACE_FLASH, 8, 0, 0, 0}));
            ASSERT_EQ(chunk.parameter, c.address + 8 * i);
            ASSERT_EQ(chunk.data_low, le32(&data[8 * i]));
            ASSERT_EQ(chunk.data_high, le32(&data[8 * i + 4]));
        }
        // Bytes past the remainder stay zero; for 13 bytes, left = 13 - 8 = 5.
        std::uint8_t last[8] = {};
        const std::uint32_t left = c.length - 8 * chunks;
        std::copy_n(data.begin() + 8 * chunks, left, last);
        const MailboxCommand& final_chunk = log.back();
        EXPECT_EQ(final_chunk.opcode, OP_FLASH_PROGRAM_LAST);
        EXPECT_EQ(final_chunk.space, MEM_SPACE_FLASH);
        EXPECT_EQ(final_chunk.length, left);
        EXPECT_EQ(final_chunk.parameter, c.address + 8 * chunks);
        EXPECT_EQ(final_chunk.data_low, le32(last));
        EXPECT_EQ(final_chunk.data_high, le32(last + 4));
    }
}

TEST_F(FlashTest, LastChunksCarryTheirLengthAndZeroFill) {
    const std::vector<std::uint8_t> data = pattern(0x10000);
    ASSERT_EQ(program_section(MX25X512X, data.data(), 0, 0x10000), STATUS_OK);
    settle();
    // 0x10000 / 8 = 8192 chunks: 8191 data chunks, then a full final chunk at 0xFFF8.
    EXPECT_EQ(commands_with(OP_FLASH_PROGRAM_DATA, MEM_SPACE_FLASH).size(), 8191u);
    EXPECT_EQ(firmware.commands.back().length, 8);
    EXPECT_EQ(firmware.commands.back().parameter, 0xFFF8u);

    clear_log();
    const std::uint8_t thirteen[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    ASSERT_EQ(program_section(MX25X512X, thirteen, 0, 13), STATUS_OK);
    settle();
    EXPECT_EQ(firmware.commands.back().length, 5);
    // Bytes 9 to 12 of the 13 form data_low; data_high holds byte 13 followed by three zero fill
    // bytes.
    EXPECT_EQ(firmware.commands.back().data_low, 0x0C0B0A09u);
    EXPECT_EQ(firmware.commands.back().data_high, 0x0000000Du);
}

TEST_F(FlashTest, OnlyTheSstPartsStartWithTheAlternativeCommand) {
    int alternative = 0;
    for (const FlashPart& part : FLASH_CATALOGUE) {
        clear_log();
        // Length 0 with no data still gives erase, start and an empty final chunk, three commands
        // for every part.
        ASSERT_EQ(program_section(part, nullptr, 0, 0), STATUS_OK);
        settle();
        ASSERT_EQ(firmware.commands.size(), 3u);
        // The start opcode depends only on the first ID byte 0xBF, which exactly two catalogue
        // records carry.
        const bool sst = part.id[0] == 0xBF;
        EXPECT_EQ(firmware.commands[1].opcode,
                  sst ? OP_FLASH_PROGRAM_START_ALT : OP_FLASH_PROGRAM_START)
            << part.part_name;
        alternative += sst;
    }
    EXPECT_EQ(alternative, 2);
}

// A failed command ends the section: nothing further is sent, "Fail" is printed.
TEST_F(FlashTest, AFailedCommandEndsTheSection) {
    const std::vector<std::uint8_t> data = pattern(64);
    // The poll that takes the fourth command, the second data chunk, reports 0xFF. Of the 10
    // commands a 64-byte section needs, only those 4 are ever logged.
    fail_once_after(4);  // erase, start and two data chunks are taken
    EXPECT_EQ(program_section(MX25X512X, data.data(), 0, 64), ERR_TRANSFER);
    settle();
    EXPECT_EQ(firmware.commands.size(), 4u);
    EXPECT_EQ(out.text, "Update Section 1  Fail\n");
}

TEST_F(FlashTest, AStalledFirmwareFailsTheUpdateWithoutActivation) {
    const std::vector<std::uint8_t> data = pattern(0x400);
    // Section 1 of 0x400 bytes needs 2 + 127 + 1 commands; stalling after 40 makes it time out, so
    // section 2, the register writes and the delay never happen.
    stall_after(40);
    EXPECT_EQ(update_flash(MX25L10X5C, data.data(), 0x400), ERR_TIMEOUT);
    EXPECT_EQ(out.text, "Update Section 1  Fail\n");
    EXPECT_EQ(firmware.commands.size(), 40u);
    EXPECT_TRUE(commands_with(OP_WRITE, MEM_SPACE_REGISTERS).empty());
    EXPECT_TRUE(clock.delays.empty());
}

TEST_F(FlashTest, VerifyReadsTheSectionBackInChunks) {
    const std::vector<std::uint8_t> data = pattern(13);
    // The 13 bytes are read back at 0x10000 as one full read of 8 and a final read of 5.
    std::copy(data.begin(), data.end(), flash.begin() + 0x10000);
    EXPECT_EQ(verify_section(data.data(), 0x10000, 13), STATUS_OK);
    EXPECT_EQ(out.text, "Verify Section 2  OK\n");
    const auto reads = commands_with(OP_READ, MEM_SPACE_FLASH);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].parameter, 0x10000u);
    EXPECT_EQ(reads[0].length, 8);
    EXPECT_EQ(reads[1].parameter, 0x10008u);
    EXPECT_EQ(reads[1].length, 5);

    out.text.clear();
    clear_log();
    // Length 0 prints OK and posts no command, so null data is never read.
    EXPECT_EQ(verify_section(nullptr, 0, 0), STATUS_OK);
    EXPECT_EQ(out.text, "Verify Section 1  OK\n");
    settle();
    EXPECT_TRUE(firmware.commands.empty());
}

// The source and the flash differ in one byte; the case gives the expected report and how many
// reads happen before verification stops.
struct MismatchCase {
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t wrong;  // offset of the one differing byte
    const char* report;
    std::size_t reads;
};

TEST_F(FlashTest, AMismatchReportsTheWholeChunkAndStopsReading) {
    // Offset 10 lies in the chunk at 8, so 2 of the 3 reads happen. SRC gives the offset in the
    // data and DST the flash address, as 00010008 in the second case shows. The report shows only
    // the short final chunk, and offset 0 stops after 1 read.
    const MismatchCase cases[] = {
        {0, 24, 10,
         "Verify Section 1  Miss Compare\n"
         "SRC 00000008  18 19 1A 1B 1C 1D 1E 1F \n"
         "DST 00000008  18 19 00 1B 1C 1D 1E 1F \n",
         2},
        {0x10000, 13, 12,
         "Verify Section 2  Miss Compare\n"
         "SRC 00000008  18 19 1A 1B 1C \n"
         "DST 00010008  18 19 1A 1B 00 \n",
         2},
        {0, 5, 0,
         "Verify Section 1  Miss Compare\n"
         "SRC 00000000  10 11 12 13 14 \n"
         "DST 00000000  00 11 12 13 14 \n",
         1},
    };
    for (const MismatchCase& c : cases) {
        SCOPED_TRACE(c.report);
        out.text.clear();
        clear_log();
        // Sixteen extra bytes go to flash past the section, so the planted zero is the only place
        // flash differs from the data.
        std::vector<std::uint8_t> data(c.length + 16);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(0x10 + i);
        }
        std::copy(data.begin(), data.end(), flash.begin() + c.address);
        flash[c.address + c.wrong] = 0x00;
        EXPECT_EQ(verify_section(data.data(), c.address, c.length), ERR_DATA_MISMATCH);
        EXPECT_EQ(out.text, c.report);
        EXPECT_EQ(commands_with(OP_READ, MEM_SPACE_FLASH).size(), c.reads);
    }
}

TEST_F(FlashTest, AFailedReadBackPrintsFail) {
    const std::vector<std::uint8_t> data = pattern(32);
    std::copy(data.begin(), data.end(), flash.begin());
    // The firmware takes two reads and then stalls; 32 bytes need four reads, so the third times
    // out.
    stall_after(2);  // the third of four reads fails
    EXPECT_EQ(verify_section(data.data(), 0, 32), ERR_TIMEOUT);
    EXPECT_EQ(out.text, "Verify Section 1  Fail\n");
}

// A clock that lets the test look at the commands taken when the delay starts.
class MarkingClock : public testing::StepClock {
  public:
    std::function<void()> on_sleep;
    // The base clock records the delay first; on_sleep then runs while the delay is starting.
    void sleep_ms(std::uint32_t ms) override {
        StepClock::sleep_ms(ms);
        if (on_sleep) {
            on_sleep();
        }
    }
};

struct UpdateCase {
    const FlashPart* part;
    std::uint32_t length;
    std::vector<std::uint32_t> erased;  // section start of each erase, in order
    std::uint16_t sectors;
};

TEST_F(FlashTest, UpdateWritesOneOrTwoSectionsThenActivates) {
    // Sector counts: 0x10000 needs 16 of 4 KiB, 0x100 needs 1, 0x10001 needs 17 and 0x20000 needs
    // 32. On a 128 KiB part an image that fits one section is written at 0 and again at 0x10000.
    const UpdateCase cases[] = {
        {&MX25X512X, 0x10000, {0}, 16},         // a 64 KiB part holds one section
        {&MX25L10X5C, 0x100, {0, 0x10000}, 1},  // 128 KiB: the image twice
        {&MX25L4006E, 0x10000, {0, 0x10000}, 16},
        {&MX25L10X5C, 0x10001, {0}, 17},  // too long for a section: once, whole
        {&MX25L10X5C, 0x20000, {0}, 32},  // fills the part exactly
    };
    MarkingClock marking;
    clock_install(&marking);
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.part->part_name << " length " << c.length);
        out.text.clear();
        clear_log();
        marking.delays.clear();
        std::vector<MailboxCommand> at_delay;
        // Settles first, so the command posted just before the delay is logged when the snapshot
        // is taken.
        marking.on_sleep = [&] {
            settle();
            at_delay = firmware.commands;
        };
        const std::vector<std::uint8_t> data = pattern(c.length);
        ASSERT_EQ(update_flash(*c.part, data.data(), c.length), STATUS_OK);
        settle();

        const std::string section_1 = "Update Section 1  Done\nVerify Section 1  OK\n";
        const std::string section_2 = "Update Section 2  Done\nVerify Section 2  OK\n";
        EXPECT_EQ(out.text, c.erased.size() == 2 ? section_1 + section_2 : section_1);

        // Each erase comes after every read-back of the section before it.
        const auto& log = firmware.commands;
        std::vector<std::uint32_t> erased;
        std::uint32_t section_reads = 0;
        for (const MailboxCommand& command : log) {
            if (command.opcode == OP_FLASH_ERASE) {
                EXPECT_EQ(command.length, c.sectors);
                // The first erase comes before any read; each later one comes after (length + 7) /
                // 8 read-backs of the previous section, so 32 for 0x100 bytes.
                EXPECT_EQ(section_reads, erased.empty() ? 0u : (c.length + 7) / 8);
                erased.push_back(command.parameter);
                section_reads = 0;
            } else if (command.opcode == OP_READ && command.space == MEM_SPACE_FLASH) {
                EXPECT_GE(command.parameter, erased.back());
                EXPECT_LT(command.parameter, erased.back() + c.length);
                ++section_reads;
            }
        }
        EXPECT_EQ(erased, c.erased);
        // The fixture applies erase and program commands to its flash array, so the image must now
        // sit at address 0.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));

        // 0xF340 = 2, then 10 ms, then 0xF342 = 1, and nothing after.
        ASSERT_GE(log.size(), 2u);
        const MailboxCommand& first = log[log.size() - 2];
        const MailboxCommand& second = log.back();
        EXPECT_EQ(command_header(first), 0x00010423u);
        EXPECT_EQ(first.parameter, 0xF340u);
        EXPECT_EQ(first.data_low, 0x02u);
        EXPECT_EQ(command_header(second), 0x00010423u);
        EXPECT_EQ(second.parameter, 0xF342u);
        EXPECT_EQ(second.data_low, 0x01u);
        EXPECT_EQ(marking.delays, std::vector<std::uint32_t>{10});
        // The snapshot holds every command but the last, which puts the single 10 ms delay between
        // the two writes.
        ASSERT_EQ(at_delay.size(), log.size() - 1);
        EXPECT_EQ(at_delay.back().parameter, 0xF340u);
    }
}

TEST_F(FlashTest, AMismatchSkipsTheSecondSectionAndTheActivation) {
    auto inner = firmware.respond;
    // Flips bit 0 of byte 1 in the answer to the read at 0x20, the fifth 8-byte chunk of the
    // 0x40-byte image; the flash array itself stays correct.
    firmware.respond = [inner](const MailboxCommand& c, std::uint8_t answer[8]) {
        inner(c, answer);
        if (c.space == MEM_SPACE_FLASH && c.parameter == 0x20) {
            answer[1] ^= 0x01;
        }
    };
    std::vector<std::uint8_t> data(0x40, 0xA0);
    EXPECT_EQ(update_flash(MX25L10X5C, data.data(), 0x40), ERR_DATA_MISMATCH);
    EXPECT_EQ(out.text,
              "Update Section 1  Done\nVerify Section 1  Miss Compare\n"
              "SRC 00000020  A0 A0 A0 A0 A0 A0 A0 A0 \n"
              "DST 00000020  A0 A1 A0 A0 A0 A0 A0 A0 \n");
    settle();
    // One erase only: the mismatch in section 1 stops the update before the second section of this
    // 128 KiB part, the register writes and the delay.
    EXPECT_EQ(commands_with(OP_FLASH_ERASE, MEM_SPACE_FLASH).size(), 1u);
    EXPECT_TRUE(commands_with(OP_WRITE, MEM_SPACE_REGISTERS).empty());
    EXPECT_TRUE(clock.delays.empty());
}

// Programming past the end of the chip would wrap onto its start.
TEST_F(FlashTest, AnImageLongerThanThePartIsRefusedBeforeAnyCommand) {
    // The buffer is large enough for every length below. Each length is one byte over its part's
    // size, and the largest 32-bit length is refused as well.
    const std::vector<std::uint8_t> data = pattern(0x80001);
    EXPECT_EQ(update_flash(MX25X512X, data.data(), 0x10001), ERR_INVALID_PARAMETER);
    EXPECT_EQ(update_flash(MX25L10X5C, data.data(), 0x20001), ERR_INVALID_PARAMETER);
    EXPECT_EQ(update_flash(MX25L4006E, data.data(), 0x80001), ERR_INVALID_PARAMETER);
    EXPECT_EQ(update_flash(MX25L4006E, data.data(), 0xFFFFFFFFu), ERR_INVALID_PARAMETER);
    settle();
    // No command is posted, nothing is printed and no delay is taken for any of the four calls.
    EXPECT_TRUE(firmware.commands.empty());
    EXPECT_EQ(out.text, "");
    EXPECT_TRUE(clock.delays.empty());
}

}  // namespace
}  // namespace korvfw
