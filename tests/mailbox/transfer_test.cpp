// SPDX-License-Identifier: Apache-2.0
#include "mailbox/transfer.h"

#include "mailbox/mailbox.h"
#include "mailbox_fixture.h"

namespace korvfw {
namespace {

using MailboxTest = testing::MailboxTest;

// Each read answers the bytes address, address + 1, ... of its space.
void answer_addresses(const MailboxCommand& c, std::uint8_t out[8]) {
    // The cast keeps only the low byte, so a read whose parameter is 0x108 answers 0x08 through
    // 0x0F, and each chunk shows in the buffer which address it came from.
    for (std::uint32_t i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(c.parameter + i);
}

TEST_F(MailboxTest, ReadsInChunksOfEightThenTheRest) {
    firmware.respond = answer_addresses;
    std::uint8_t out[20] = {};
    // Twenty bytes from 0x100 become reads of 8 at 0x100, 8 at 0x108 and the remaining 4 at 0x110,
    // each using the address after the bytes already read.
    ASSERT_EQ(mem_read(MEM_SPACE_1, 0x100, 20, out), STATUS_OK);
    ASSERT_EQ(firmware.commands.size(), 3u);
    const std::uint32_t addresses[] = {0x100, 0x108, 0x110};
    const std::uint16_t lengths[] = {8, 8, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(firmware.commands[i].opcode, OP_READ);
        EXPECT_EQ(firmware.commands[i].space, MEM_SPACE_1);
        EXPECT_EQ(firmware.commands[i].parameter, addresses[i]);
        EXPECT_EQ(firmware.commands[i].length, lengths[i]);
        // Reads carry no payload, so both data words of every read command stay zero.
        EXPECT_EQ(firmware.commands[i].data_low | firmware.commands[i].data_high, 0u);
    }
    // The three answers lie back to back, so out[i] is the low byte of 0x100 + i, which is i for i
    // below 20.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(out[i], static_cast<std::uint8_t>(i));
}

TEST_F(MailboxTest, SpacesAreCheckedBeforeAnyTraffic) {
    std::uint8_t buffer[8] = {};
    // A zero length does not get past the space check: flash is refused through mem_read even with
    // nothing to read, and can only be read through flash_read.
    EXPECT_EQ(mem_read(MEM_SPACE_FLASH, 0, 0, buffer), ERR_INVALID_PARAMETER);
    EXPECT_EQ(mem_read(MEM_SPACE_SPI, 0, 4, buffer), ERR_INVALID_PARAMETER);
    // Code memory and flash cannot be written through mem_write, whatever the address or length.
    EXPECT_EQ(mem_write(MEM_SPACE_CODE, 0x80, 1, buffer), ERR_INVALID_PARAMETER);
    EXPECT_EQ(mem_write(MEM_SPACE_FLASH, 0, 1, buffer), ERR_INVALID_PARAMETER);
    EXPECT_EQ(mem_write_chunk(MEM_SPACE_1, 9, 0, buffer), ERR_INVALID_PARAMETER);
    EXPECT_EQ(mem_read(MEM_SPACE_CODE, 0, 0, buffer), STATUS_OK);
    EXPECT_EQ(flash_read(0, 0, buffer), STATUS_OK);
    // Neither the refused calls nor the two zero-length reads reached the bus.
    EXPECT_TRUE(bus.accesses.empty());
}

TEST_F(MailboxTest, WritesPackBytesLittleEndianWithTheFinalChunkFull) {
    const std::uint8_t three[] = {0x11, 0x22, 0x33};
    // The bytes 11 22 33 pack little-endian into data_low as 0x00332211, and data_high stays zero
    // because the chunk holds only three bytes.
    ASSERT_EQ(mem_write(MEM_SPACE_1, 0x40, 3, three), STATUS_OK);
    std::uint8_t sixteen[16];
    for (int i = 0; i < 16; ++i)
        sixteen[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(mem_write(MEM_SPACE_2, 0x1000, 16, sixteen), STATUS_OK);
    const std::uint8_t two = 0x02;
    ASSERT_EQ(mem_write(MEM_SPACE_REGISTERS, 0xF340, 1, &two), STATUS_OK);
    ASSERT_EQ(wait_not_busy(), STATUS_OK);  // the last phase 2 is taken here

    // Four commands: one for the 3-byte write, two for the 16 bytes at 0x1000 and 0x1008, and one
    // for the single register byte.
    ASSERT_EQ(firmware.commands.size(), 4u);
    const MailboxCommand& a = firmware.commands[0];
    // The header is length << 16 | space << 8 | opcode, as the send trace's F8=00060840 shows for
    // {0x40, 0x08, 6}; here length 3, space byte 0x01, opcode 0x23.
    EXPECT_EQ(command_header(a), 0x00030123u);
    EXPECT_EQ(a.parameter, 0x40u);
    EXPECT_EQ(a.data_low, 0x00332211u);
    EXPECT_EQ(a.data_high, 0u);
    EXPECT_EQ(firmware.commands[1].parameter, 0x1000u);
    EXPECT_EQ(firmware.commands[1].data_low, 0x04030201u);
    // The second chunk's high word holds input bytes 13 to 16 (values 0x0D to 0x10), packed
    // little-endian.
    EXPECT_EQ(firmware.commands[2].parameter, 0x1008u);
    EXPECT_EQ(firmware.commands[2].length, 8);
    EXPECT_EQ(firmware.commands[2].data_high, 0x100F0E0Du);
    // The one byte 0x02 for register 0xF340 goes out as a write of length 1 in the space whose
    // byte is 0x04.
    const MailboxCommand& activation = firmware.commands[3];
    EXPECT_EQ(command_header(activation), 0x00010423u);
    EXPECT_EQ(activation.parameter, 0xF340u);
    EXPECT_EQ(activation.data_low, 2u);
    EXPECT_EQ(activation.data_high, 0u);
}

TEST_F(MailboxTest, RunningVersionIsSixBytesAt0x80OfCodeMemory) {
    firmware.respond = [](const MailboxCommand& c, std::uint8_t out[8]) {
        EXPECT_EQ(c.space, MEM_SPACE_CODE);
        EXPECT_EQ(c.parameter, 0x80u);
        // The answer carries eight bytes, but only the first six become the version; the two 0xEE
        // bytes must not show up.
        EXPECT_EQ(c.length, 6);
        const std::uint8_t version[8] = {0x12, 0x34, 0x56, 0x00, 0x01, 0x02, 0xEE, 0xEE};
        std::memcpy(out, version, 8);
    };
    FirmwareVersion version{};
    ASSERT_EQ(read_running_version(version), STATUS_OK);
    EXPECT_EQ(version, (FirmwareVersion{{0x12, 0x34, 0x56, 0x00, 0x01, 0x02}}));

    // With a stalled firmware and one millisecond per clock reading, the wait gives up after three
    // seconds, and the version passed in keeps its nines.
    clock.step = 1;
    firmware.stalled = true;
    FirmwareVersion untouched{{9, 9, 9, 9, 9, 9}};
    EXPECT_EQ(read_running_version(untouched), ERR_TIMEOUT);
    EXPECT_EQ(untouched, (FirmwareVersion{{9, 9, 9, 9, 9, 9}}));
}

TEST_F(MailboxTest, AFailedChunkEndsTheReadWithTheChunksBeforeItInPlace) {
    firmware.respond = answer_addresses;
    firmware.commands_before_silence = 2;  // the third read is never answered
    clock.step = 1;
    std::uint8_t out[24];
    std::memset(out, 0xEE, sizeof out);
    // Twenty-four bytes make three chunks of eight: the first two land in out[0..15] as the
    // addresses 0 to 15, the third times out, and out[16..23] keep their 0xEE fill.
    EXPECT_EQ(flash_read(0, 24, out), ERR_TIMEOUT);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], i);
    for (int i = 16; i < 24; ++i)
        EXPECT_EQ(out[i], 0xEE);
    // The third read was still posted, and in the flash space, before it went unanswered.
    EXPECT_EQ(firmware.commands[2].space, MEM_SPACE_FLASH);
}

}  // namespace
}  // namespace korvfw
