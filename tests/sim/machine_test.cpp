// SPDX-License-Identifier: Apache-2.0
// The simulated machine driven with raw port operations: the bus, the mailbox
// handshake, the firmware's commands and the faults. Virtual time only.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "sim/model/controller.h"
#include "sim/model/machine.h"
#include "sim_host.h"

namespace korvfw::sim {
namespace {

using test::Host;
using Bytes8 = std::array<std::uint8_t, 8>;

// This is the location most tests use. {3, 4, 6} differs from it only in the function number.
constexpr PciLocation AT{3, 4, 5};

// The setup has no flash and no faults. Its IDs are what dword 0 reads back: device_id << 16 |
// vendor_id = 0x7C305E2B.
ControllerSetup basic_controller(PciLocation at = AT) {
    ControllerSetup setup;
    setup.location = at;
    setup.vendor_id = 0x5E2B;
    setup.device_id = 0x7C30;
    setup.running_version = {{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};
    setup.probe_byte = 0x1A;
    return setup;
}

// The address is latched through port 0xCF8 and the data is reached through ports 0xCFC to 0xCFF,
// one port per byte lane.
TEST(MachineBus, DecodesMechanismOneAndReadsAllOnesWhereNoFunctionIs) {
    Machine machine;
    ASSERT_NE(machine.add_controller(basic_controller()), nullptr);
    Host host(machine, AT);
    EXPECT_EQ(host.read32(0x00), 0x7C305E2Bu);
    // Byte lanes: register 0x02 through port 0xCFE is the low byte of the device ID.
    EXPECT_EQ(host.read8(0x00), 0x2B);
    EXPECT_EQ(host.read8(0x01), 0x5E);
    EXPECT_EQ(host.read8(0x02), 0x30);
    EXPECT_EQ(host.read8(0x03), 0x7C);
    EXPECT_EQ(host.read8(0x0B), 0x0C);  // class: serial bus controller

    // Same bus and device, but a function where no controller was added.
    Host absent(machine, {3, 4, 6});
    EXPECT_EQ(absent.read32(0x00), 0xFFFFFFFFu);
    EXPECT_EQ(absent.read8(0xE0), 0xFF);
    // The write must have no effect; nothing exists there to store it.
    absent.write8(0xE0, 0x02);  // goes nowhere

    // Without the enable bit nothing is decoded, even at the controller's location.
    machine.port_out32(0xCF8, host.address(0x00) & 0x7FFFFFFFu);
    EXPECT_EQ(machine.port_in32(0xCFC), 0xFFFFFFFFu);
    // The latched address reads back; dword accesses are decoded at 0xCFC only.
    machine.port_out32(0xCF8, host.address(0x00));
    EXPECT_EQ(machine.port_in32(0xCF8), host.address(0x00));
    // A dword access at a byte-lane port such as 0xCFD is not decoded and reads all ones.
    EXPECT_EQ(machine.port_in32(0xCFD), 0xFFFFFFFFu);
    // controller_at finds a controller only at its exact location.
    EXPECT_EQ(machine.controller_at(AT), &machine.controller(0));
    EXPECT_EQ(machine.controller_at({3, 4, 6}), nullptr);
}

// The header's write mask, through the bus as korvfw-sim and korvfw-pcifs
// reach it: all ones written to each dword, what reads back.
TEST(MachineBus, WritesChangeOnlyWhatTheHeaderLetsThem) {
    Machine machine;
    ASSERT_NE(machine.add_controller(basic_controller()), nullptr);
    Host host(machine, AT);
    struct Case {
        std::uint8_t reg;
        std::uint32_t read_back;
        const char* what;
    };
    // Each case writes all ones and reads back. Bits the header does not let change keep their
    // values. For BAR 0, the low 16 bits stay 0, so reading 0xFFFF0000 gives a size of ~0xFFFF0000
    // + 1 = 0x10000, which is 64 KiB.
    const Case cases[] = {
        {0x00, 0x7C305E2Bu, "IDs are read-only"},
        {0x04, 0x00000406u, "command: memory, bus master, INTx disable"},
        {0x08, 0x0C033000u, "class code"},
        {0x0C, 0x00000000u, "header type 0, single function"},
        {0x10, 0xFFFF0000u, "BAR 0: 64 KiB of 32-bit memory"},
        {0x14, 0x00000000u, "no BAR 1"},
        {0x28, 0x00000000u, "no CardBus CIS pointer"},
        {0x2C, 0xFFFFFFFFu, "subsystem IDs: storage"},
        {0x30, 0x00000000u, "no expansion ROM"},
        {0x3C, 0xFFFF01FFu, "interrupt line stored, pin INTA"},
        {0x40, 0xFFFFFFFFu, "storage"},
        {0xF0, 0x00000000u, "the answer shown is read-only"},
        {0xF8, 0xFFFFFFFFu, "phase registers"},
    };
    // The cases run in order, so the 0x04 write leaves the command register at 0x406 for the rest
    // of the test.
    for (const Case& c : cases) {
        host.write32(c.reg, 0xFFFFFFFFu);
        EXPECT_EQ(host.read32(c.reg), c.read_back) << c.what;
    }
    // Clearing the base addresses must not touch the command register written above.
    machine.controller(0).reset_base_addresses();
    EXPECT_EQ(host.read32(0x10), 0u);
    EXPECT_EQ(host.read32(0x04), 0x0406u);  // the command register stays
}

TEST(MachineBus, CountsPortOperationsAndConfigAccessesAndAdvancesTime) {
    Machine machine;
    machine.add_controller(basic_controller());
    // A whole bus scan of one function per location: 65,536 address writes and data reads.
    int found = 0;
    // There are 256 × 32 × 8 = 65536 locations. Each read32 is one address write plus one data
    // read, so the scan makes 131072 port operations and 65536 configuration accesses.
    for (int bus = 0; bus < 256; ++bus) {
        for (int device = 0; device < 32; ++device) {
            for (int function = 0; function < 8; ++function) {
                if (Host(machine, {bus, device, function}).read32(0x00) != 0xFFFFFFFFu) {
                    ++found;
                }
            }
        }
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(machine.port_operations(), 131072u);
    EXPECT_EQ(machine.config_accesses(), 65536u);
    // Only port operations move the clock, at PORT_OPERATION_US each.
    EXPECT_EQ(machine.clock().now_us(), 131072u * PORT_OPERATION_US);
    // A data access with the enable bit clear is a port operation, not a configuration access.
    machine.port_out32(0xCF8, 0);
    machine.port_in8(0xCFC);
    // Both operations are counted as port operations, but the configuration access count stays at
    // 65536.
    EXPECT_EQ(machine.port_operations(), 131074u);
    EXPECT_EQ(machine.config_accesses(), 65536u);
    // Plain register reads never count as mailbox commands.
    EXPECT_EQ(machine.mailbox_commands(), 0u);
}

TEST(MachineBus, RefusesASecondControllerAtOneLocation) {
    Machine machine;
    EXPECT_NE(machine.add_controller(basic_controller()), nullptr);
    EXPECT_EQ(machine.add_controller(basic_controller()), nullptr);
    // Device 32 is outside 0-31, so this location is refused as well.
    EXPECT_EQ(machine.add_controller(basic_controller({0, 32, 0})), nullptr);
    // Only the first controller was added.
    EXPECT_EQ(machine.controller_count(), 1u);
}

TEST(Mailbox, BusyHoldsForTheTakeLatencyOfEachPhase) {
    Machine machine;
    machine.add_controller(basic_controller());
    Host host(machine, AT);
    // A status of 0 means idle, with neither busy (0x02) nor data ready (0x01) set.
    EXPECT_EQ(host.status(), 0x00);
    // This posts phase 1. Its header packs opcode 0x40, space 0x08 and length 1, byte by byte from
    // the low end.
    host.post(0x00010840, 0x80);
    std::uint64_t posted = machine.clock().now_us();
    EXPECT_EQ(host.status(), 0x02);
    // Still busy one microsecond before the phase is taken, clear after.
    machine.clock().advance_us(PHASE_TAKE_US - 5);
    EXPECT_EQ(host.status(), 0x02);
    EXPECT_EQ(machine.clock().now_us(), posted + PHASE_TAKE_US - 1);  // when that read was made
    EXPECT_EQ(host.status(), 0x00);
    // A command is counted only when its second phase is taken.
    EXPECT_EQ(machine.mailbox_commands(), 0u);  // phase 1 only

    host.post(0, 0);
    EXPECT_EQ(host.status(), 0x02);
    machine.clock().advance_us(PHASE_TAKE_US);
    // Only the busy bit is masked in, because once phase 2 is taken the command may set data
    // ready.
    EXPECT_EQ(host.status() & 0x02, 0x00);
    EXPECT_EQ(machine.mailbox_commands(), 1u);
}

TEST(Mailbox, AReadGivesTwoAnswersEachUntilAcknowledged) {
    Machine machine;
    Controller* controller = machine.add_controller(basic_controller());
    // With the log on, each complete command is recorded.
    controller->set_command_log(true);
    Host host(machine, AT);
    // This reads 6 bytes of code space (0x08) from 0x80, where the version bytes are kept, as the
    // final check of the Firmware memory test shows.
    ASSERT_TRUE(host.send(0x40, 0x08, 6, 0x80));
    ASSERT_TRUE(host.wait_data_ready());
    // First answer: the header and the parameter echoed.
    EXPECT_EQ(host.read32(0xF0), 0x00060840u);
    EXPECT_EQ(host.read32(0xF4), 0x80u);
    EXPECT_EQ(host.status() & 0x01, 0x01);  // stays ready until acknowledged
    // Writing 0x01 to 0xE0 acknowledges the answer and clears data ready, so the second answer can
    // come.
    host.write8(0xE0, 0x01);
    EXPECT_EQ(host.status() & 0x01, 0x00);
    ASSERT_TRUE(host.wait_data_ready());
    // Second answer: six version bytes, little-endian, the rest zero; also through byte lanes.
    EXPECT_EQ(host.read32(0xF0), 0x00160512u);
    EXPECT_EQ(host.read32(0xF4), 0x00000301u);
    EXPECT_EQ(host.read8(0xF5), 0x03);
    host.write8(0xE0, 0x01);
    EXPECT_EQ(host.status(), 0x00);
    // No third answer comes.
    machine.clock().advance_us(1000000);
    EXPECT_EQ(host.status(), 0x00);

    // The log holds one entry per command, not per phase or per answer.
    ASSERT_EQ(controller->command_log().size(), 1u);
    const MailboxCommand& logged = controller->command_log()[0];
    EXPECT_EQ(logged.opcode, 0x40);
    EXPECT_EQ(logged.space, 0x08);
    EXPECT_EQ(logged.length, 6);
    EXPECT_EQ(logged.parameter, 0x80u);
}

TEST(Firmware, MemorySpacesStoreReadAndWrapInsideTheirSize) {
    Machine machine;
    Controller* controller = machine.add_controller(basic_controller());
    Host host(machine, AT);
    // Space 0x04 at 0xF382 holds the setup's probe byte 0x1A.
    EXPECT_EQ(host.read_data(0x04, 1, 0xF382)[0], 0x1A);  // the probe byte

    struct Case {
        std::uint8_t space;
        std::uint32_t address;
        std::uint32_t wraps_to;
    };
    // 0x1FFC wrapping to 0x0FFC means space 0x01 holds 0x1000 bytes. 0x1F340 wrapping to 0xF340
    // fits a 0x10000-byte space 0x04. 0x0123 in space 0x02 is already inside its space.
    const Case cases[] = {
        {0x01, 0x1FFC, 0x0FFC},
        {0x02, 0x0123, 0x0123},
        {0x04, 0x1F340, 0xF340},
    };
    for (const Case& c : cases) {
        // Opcode 0x23 writes 8 bytes, with data_low supplying the first four bytes from its low
        // byte up.
        ASSERT_TRUE(host.send(0x23, c.space, 8, c.address, 0x44332211, 0x88776655));
        Bytes8 expected{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        EXPECT_EQ(host.read_data(c.space, 8, c.wraps_to), expected) << int(c.space);
        EXPECT_EQ(controller->memory_byte(c.space, c.wraps_to), 0x11);
    }
    // A write across the end of a space wraps to its start.
    ASSERT_TRUE(host.send(0x23, 0x01, 8, STORAGE_SPACE_SIZE - 2, 0x44332211, 0));
    ASSERT_TRUE(host.wait_not_busy());
    EXPECT_EQ(controller->memory_byte(0x01, 0), 0x33);
    // A read shorter than 8 answers length bytes, the rest zero.
    Bytes8 three{0x11, 0x22, 0, 0, 0, 0, 0, 0};
    // The same wrapped region is read back with length 2: the first two bytes are 0x11 and 0x22
    // and the rest are zero.
    EXPECT_EQ(host.read_data(0x01, 2, STORAGE_SPACE_SIZE - 2), three);

    // Code memory is not writable by OP_WRITE; the version stays.
    ASSERT_TRUE(host.send(0x23, 0x08, 2, 0x80, 0xFFFF, 0));
    EXPECT_EQ(controller->running_version(),
              (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}}));
    // CODE_SPACE_SIZE + 0x80 wraps to 0x80, the first version byte, 0x12.
    EXPECT_EQ(host.read_data(0x08, 1, CODE_SPACE_SIZE + 0x80)[0], 0x12);
}

TEST(Firmware, ActivationWritesAreRecorded) {
    Machine machine;
    Controller* controller = machine.add_controller(basic_controller());
    Host host(machine, AT);
    // Of the three writes, only those to 0xF340 and 0xF342 are recorded; 0xF341 is not.
    ASSERT_TRUE(host.send(0x23, 0x04, 1, 0xF340, 0x02));
    ASSERT_TRUE(host.send(0x23, 0x04, 1, 0xF341, 0x07));
    ASSERT_TRUE(host.send(0x23, 0x04, 1, 0xF342, 0x01));
    ASSERT_TRUE(host.wait_not_busy());
    ASSERT_EQ(controller->activation_writes().size(), 2u);
    EXPECT_EQ(controller->activation_writes()[0].address, 0xF340u);
    EXPECT_EQ(controller->activation_writes()[0].value, 0x02);
    EXPECT_EQ(controller->activation_writes()[1].address, 0xF342u);
    EXPECT_EQ(controller->activation_writes()[1].value, 0x01);
}

TEST(Firmware, FlashCommandsAreTakenLoggedAndCounted) {
    // The same sequence runs with and without write protection.
    for (bool write_protected : {false, true}) {
        Machine machine;
        ControllerSetup setup = basic_controller();
        setup.faults.write_protected = write_protected;
        // The controller gets 0x20000 bytes of erased flash.
        setup.flash.assign(0x20000, 0xFF);
        Controller* controller = machine.add_controller(setup);
        controller->set_command_log(true);
        Host host(machine, AT);
        // Each entry is opcode, space, length, parameter, data_low, data_high, in the order send
        // takes them. The last entry, with opcode 0x42 and space 0x77, is still taken and logged.
        const MailboxCommand sequence[] = {
            {0x1B, 0x10, 1, 0, 0x80, 0},
            {0x30, 0x10, 16, 0, 0x0101009F, 0xC2162010},
            {0x11, 0x10, 0, 0, 0, 0},
            {0x1E, 0x10, 8, 0, 0x04030201, 0x08070605},
            {0x1F, 0x10, 5, 8, 0x0C0B0A09, 0x0D},
            {0x42, 0x77, 3, 9, 1, 2},
        };
        for (const MailboxCommand& c : sequence) {
            ASSERT_TRUE(
                host.send(c.opcode, c.space, c.length, c.parameter, c.data_low, c.data_high));
        }
        ASSERT_TRUE(host.wait_not_busy());
        ASSERT_EQ(controller->command_log().size(), std::size(sequence));
        for (std::size_t i = 0; i < std::size(sequence); ++i) {
            const MailboxCommand& got = controller->command_log()[i];
            const MailboxCommand& want = sequence[i];
            // command_header packs opcode, space and length, so those three are compared at once.
            EXPECT_EQ(command_header(got), command_header(want)) << i;
            EXPECT_EQ(got.parameter, want.parameter) << i;
            EXPECT_EQ(got.data_low, want.data_low) << i;
            EXPECT_EQ(got.data_high, want.data_high) << i;
        }
        EXPECT_EQ(controller->flash_activity().erase_commands, 1u);
        EXPECT_EQ(controller->flash_activity().program_commands, 3u);
        // Write protection refuses four of the commands, yet they are still counted as erase or
        // program commands.
        EXPECT_EQ(controller->flash_activity().refused_write_protected, write_protected ? 4u : 0u);
        // All six commands count, including the last one.
        EXPECT_EQ(machine.mailbox_commands(), std::size(sequence));
    }
}

TEST(Firmware, FlashReadsWrapAtTheChipSizeAndReadOnesWithoutAChip) {
    Machine machine;
    ControllerSetup with_chip = basic_controller();
    with_chip.flash.assign(0x10000, 0xFF);
    with_chip.flash[0] = 0xA5;
    // The first and last bytes are marked so the wrap can be seen.
    with_chip.flash[0xFFFF] = 0x5A;
    machine.add_controller(with_chip);
    // The second controller has no flash at all.
    machine.add_controller(basic_controller({0, 1, 0}));
    Host host(machine, AT);
    Bytes8 wrapped{0x5A, 0xA5, 0xFF, 0xFF, 0, 0, 0, 0};
    // 0x2FFFF wraps to 0xFFFF, which reads 0x5A. The read then continues at 0 with 0xA5, then
    // 0xFF, 0xFF. The four bytes past the length are zero.
    EXPECT_EQ(host.read_data(0x10, 4, 0x2FFFF), wrapped);
    Bytes8 none{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // With no chip, every byte of an 8-byte read is 0xFF.
    EXPECT_EQ(Host(machine, {0, 1, 0}).read_data(0x10, 8, 0), none);
}

TEST(Firmware, ChipAnswersItsIdReadAccordingToPartOrId) {
    struct Case {
        const char* part;                                     // nullptr: none
        std::optional<std::array<std::uint8_t, 3>> flash_id;  // answers every ID read
        std::uint8_t opcode;
        std::uint32_t parameter;
        std::array<std::uint8_t, 3> answer;
    };
    // A part answers only its own ID opcode and parameter; any other combination reads all ones. A
    // flash_id answers every ID read and overrides the part's answer. With neither a part nor an
    // ID, the read gives all ones.
    const Case cases[] = {
        {"MX25L1021E", std::nullopt, 0x9F, 0, {0xC2, 0x22, 0x11}},
        {"MX25L1021E", std::nullopt, 0x9F, 3, {0xFF, 0xFF, 0xFF}},
        {"MX25L1021E", std::nullopt, 0x90, 3, {0xFF, 0xFF, 0xFF}},
        {"AT25F512X", std::nullopt, 0x15, 0, {0x1F, 0x65, 0x00}},  // open third byte
        {"PM25LD010X", std::nullopt, 0x90, 3, {0x9D, 0x10, 0x7F}},
        {"PM25LD010X", std::nullopt, 0x90, 0, {0xFF, 0xFF, 0xFF}},
        {"SST25VF010A", std::nullopt, 0x90, 3, {0xBF, 0x49, 0xBF}},
        {nullptr, std::array<std::uint8_t, 3>{0xC2, 0x22, 0x11}, 0xAB, 3, {0xC2, 0x22, 0x11}},
        {"MX25L1021E", std::array<std::uint8_t, 3>{0x1F, 0x66, 0x01}, 0x9F, 0, {0x1F, 0x66, 0x01}},
        {nullptr, std::nullopt, 0x9F, 0, {0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Machine machine;
        ControllerSetup setup = basic_controller();
        // A null part name means the controller has no catalogue part.
        setup.flash_part = c.part != nullptr ? find_flash_part_by_name(c.part) : nullptr;
        setup.flash_id = c.flash_id;
        machine.add_controller(setup);
        // The read goes through space 0x20 with the opcode under test, for 3 bytes.
        Bytes8 got = Host(machine, AT).read_data(0x20, 3, c.parameter, c.opcode);
        Bytes8 want{c.answer[0], c.answer[1], c.answer[2], 0, 0, 0, 0, 0};
        EXPECT_EQ(got, want) << (c.part ? c.part : "-") << " opcode " << int(c.opcode)
                             << " parameter " << c.parameter;
    }
}

TEST(Faults, StallTakesNCommandsThenStaysBusy) {
    // With n = 0 the stall starts at the first command; with n = 2 it starts after two commands
    // are taken.
    for (std::uint64_t n : {0u, 2u}) {
        Machine machine;
        ControllerSetup setup = basic_controller();
        setup.faults.stall_after_commands = n;
        machine.add_controller(setup);
        Host host(machine, AT);
        for (std::uint64_t i = 0; i < n; ++i) {
            ASSERT_TRUE(host.send(0x23, 0x01, 1, 0, 0));
        }
        ASSERT_TRUE(host.wait_not_busy());
        // The stall does not show until a new phase is posted.
        EXPECT_EQ(host.status(), 0x00);  // idle until the next phase is posted
        host.post(0x00010123, 0);
        // Even after ten virtual seconds the phase is never taken.
        machine.clock().advance_us(10000000);
        EXPECT_EQ(host.status(), 0x02) << n;
        // wait_not_busy gives up and returns false.
        EXPECT_FALSE(host.wait_not_busy());
        // The stalled command is never counted.
        EXPECT_EQ(machine.mailbox_commands(), n);
        // The function itself still answers.
        EXPECT_EQ(host.read32(0x00), 0x7C305E2Bu);
    }
}

TEST(Faults, VanishedFunctionReadsAllOnesAfterNCommands) {
    Machine machine;
    ControllerSetup setup = basic_controller();
    setup.faults.vanish_after_commands = 2;
    machine.add_controller(setup);
    Host host(machine, AT);
    // This read_data is the first command.
    EXPECT_EQ(host.read_data(0x04, 1, 0xF382)[0], 0x1A);
    EXPECT_EQ(host.read32(0x00), 0x7C305E2Bu);
    // This is the second command; the function vanishes once its phase 2 is taken.
    ASSERT_TRUE(host.send(0x23, 0x01, 1, 0, 0));
    machine.clock().advance_us(PHASE_TAKE_US);  // let phase 2 of the second command be taken
    // The status register now reads 0xFF because the whole function reads all ones, not because of
    // any status bit.
    EXPECT_EQ(host.status(), 0xFF);
    EXPECT_EQ(host.read32(0x00), 0xFFFFFFFFu);
    EXPECT_EQ(host.read32(0xF0), 0xFFFFFFFFu);
    EXPECT_EQ(machine.mailbox_commands(), 2u);

    // A count of 0 means the function is gone before any command is sent.
    Machine gone_at_start;
    setup.faults.vanish_after_commands = 0;
    gone_at_start.add_controller(setup);
    EXPECT_EQ(Host(gone_at_start, AT).read32(0x00), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace korvfw::sim
