// SPDX-License-Identifier: Apache-2.0
// The simulated SPI flash behind the firmware: erase by whole sectors, programs
// that only clear bits, addresses that wrap at the chip size, the program
// sequence of each chip family, write protection, busy times and activation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "flash/catalogue.h"
#include "image_builder.h"
#include "sim/model/controller.h"
#include "sim/model/flash_timing.h"
#include "sim/model/machine.h"
#include "sim_host.h"

namespace korvfw::sim {
namespace {

using test::Host;

constexpr PciLocation AT{3, 0, 0};
constexpr std::uint8_t SPACE_FLASH = 0x10;

ControllerSetup chip(const char* part_name, std::uint8_t fill = 0xFF) {
    ControllerSetup setup;
    setup.location = AT;
    setup.vendor_id = 0x5E2B;
    setup.device_id = 0x7C30;
    setup.running_version = {{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};
    setup.flash_part = find_flash_part_by_name(part_name);
    setup.flash.assign(flash_part_bytes(*setup.flash_part), fill);
    return setup;
}

// Sends an erase carrying the named part's parameter block.
bool erase(Host& host, const char* part_name, std::uint16_t count, std::uint32_t address) {
    auto block = parameter_block(*find_flash_part_by_name(part_name));
    std::uint32_t low = block[0] | block[1] << 8 | block[2] << 16 | std::uint32_t{block[3]} << 24;
    std::uint32_t high = block[4] | block[5] << 8 | block[6] << 16 | std::uint32_t{block[7]} << 24;
    return host.send(OP_FLASH_ERASE, SPACE_FLASH, count, address, low, high);
}

// Bytes in [begin, end) of the flash that do not hold `value`.
std::size_t count_not(const Controller& c, std::uint32_t begin, std::uint32_t end,
                      std::uint8_t value) {
    return static_cast<std::size_t>(std::count_if(c.flash().begin() + begin,
                                                  c.flash().begin() + end,
                                                  [value](std::uint8_t b) { return b != value; }));
}

TEST(FlashModel, EraseSetsWholeSectorsOfTheCarriedSizeAndCount) {
    struct Case {
        const char* part;  // the chip fitted, and the parameter block sent
        std::uint16_t count;
        std::uint32_t address;
        std::uint32_t erased_begin;  // the erased range; the rest keeps its bytes
        std::uint32_t erased_end;
    };
    const Case cases[] = {
        {"MX25L1021E", 1, 0x1234, 0x1000, 0x2000},  // the aligned 4 KiB sector holding it
        {"MX25L1021E", 16, 0x10000, 0x10000, 0x20000},
        {"MX25L1021E", 0, 0x0, 0x0, 0x0},           // count 0 erases nothing
        {"M25P05A", 1, 0x8001, 0x8000, 0x10000},    // 32 KiB sectors
        {"M25PE20", 2, 0x10000, 0x10000, 0x30000},  // 64 KiB sectors
        {"MX25X512X", 17, 0x0, 0x0, 0x10000},       // more sectors than the chip: all of it
    };
    for (const Case& c : cases) {
        Machine machine;
        Controller* controller = machine.add_controller(chip(c.part, 0x00));
        Host host(machine, AT);
        ASSERT_TRUE(erase(host, c.part, c.count, c.address));
        ASSERT_TRUE(host.wait_not_busy());
        const std::uint32_t size = static_cast<std::uint32_t>(controller->flash().size());
        EXPECT_EQ(count_not(*controller, c.erased_begin, c.erased_end, 0xFF), 0u) << c.part;
        EXPECT_EQ(count_not(*controller, 0, c.erased_begin, 0x00), 0u) << c.part;
        EXPECT_EQ(count_not(*controller, c.erased_end, size, 0x00), 0u) << c.part;
        EXPECT_EQ(controller->flash_touched(), c.erased_end > c.erased_begin) << c.part;
    }
}

TEST(FlashModel, EraseAndProgramWrapAtTheChipSize) {
    Machine machine;
    Controller* controller = machine.add_controller(chip("MX25X512X", 0x00));  // 64 KiB
    Host host(machine, AT);
    // Two sectors from the last one: the last sector, then the first.
    ASSERT_TRUE(erase(host, "MX25X512X", 2, 0x2F000));
    ASSERT_TRUE(host.wait_not_busy());
    EXPECT_EQ(count_not(*controller, 0xF000, 0x10000, 0xFF), 0u);
    EXPECT_EQ(count_not(*controller, 0x0000, 0x1000, 0xFF), 0u);
    EXPECT_EQ(count_not(*controller, 0x1000, 0xF000, 0x00), 0u);

    // A chunk across the end of the chip goes on at its start.
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_START, SPACE_FLASH, 0, 0xFFFD));
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_LAST, SPACE_FLASH, 5, 0xFFFD, 0x44332211, 0x55));
    ASSERT_TRUE(host.wait_not_busy());
    const std::vector<std::uint8_t>& flash = controller->flash();
    EXPECT_EQ(std::vector<std::uint8_t>(flash.end() - 3, flash.end()),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin(), flash.begin() + 3),
              (std::vector<std::uint8_t>{0x44, 0x55, 0xFF}));
    std::array<std::uint8_t, 8> read = host.read_data(SPACE_FLASH, 5, 0x1FFFD);
    EXPECT_EQ(read, (std::array<std::uint8_t, 8>{0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0}));
}

TEST(FlashModel, ProgrammingOnlyClearsBitsAndNeedsAnOpenSequence) {
    Machine machine;
    Controller* controller = machine.add_controller(chip("MX25L1021E", 0xF0));
    Host host(machine, AT);
    // Without a program start the chunks are taken and change nothing.
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_DATA, SPACE_FLASH, 8, 0, 0x0F0F0F0F, 0x0F0F0F0F));
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_LAST, SPACE_FLASH, 8, 8, 0, 0));
    // Without an erase the stored byte becomes old AND new.
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_START, SPACE_FLASH, 0, 0));
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_DATA, SPACE_FLASH, 8, 0x10, 0x3C3C3CFF, 0xA5A5A5A5));
    // The last chunk programs only its length; its zero fill changes nothing.
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_LAST, SPACE_FLASH, 3, 0x18, 0x00FFFFFF, 0));
    // ... and ends the sequence.
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_DATA, SPACE_FLASH, 8, 0x20, 0, 0));
    ASSERT_TRUE(host.wait_not_busy());

    EXPECT_EQ(count_not(*controller, 0, 0x10, 0xF0), 0u);
    std::array<std::uint8_t, 8> read = host.read_data(SPACE_FLASH, 8, 0x10);
    EXPECT_EQ(read, (std::array<std::uint8_t, 8>{0xF0, 0x30, 0x30, 0x30, 0xA0, 0xA0, 0xA0, 0xA0}));
    read = host.read_data(SPACE_FLASH, 8, 0x18);
    EXPECT_EQ(read, (std::array<std::uint8_t, 8>{0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0}));
    EXPECT_EQ(count_not(*controller, 0x20, 0x28, 0xF0), 0u);
    EXPECT_EQ(controller->flash_activity().ignored_chunks, 3u);
}

TEST(FlashModel, EachChipFamilyTakesItsOwnProgramStart) {
    struct Case {
        const char* part;
        std::uint8_t start;
        bool programs;
    };
    const Case cases[] = {
        {"SST25VF512X", OP_FLASH_PROGRAM_START_ALT, true},
        {"SST25VF512X", OP_FLASH_PROGRAM_START, false},
        {"MX25L1021E", OP_FLASH_PROGRAM_START, true},
        {"MX25L1021E", OP_FLASH_PROGRAM_START_ALT, false},
    };
    for (const Case& c : cases) {
        Machine machine;
        Controller* controller = machine.add_controller(chip(c.part));
        Host host(machine, AT);
        ASSERT_TRUE(host.send(c.start, SPACE_FLASH, 0, 0));
        ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_LAST, SPACE_FLASH, 4, 0, 0x12345678));
        ASSERT_TRUE(host.wait_not_busy());
        EXPECT_EQ(controller->flash()[0], c.programs ? 0x78 : 0xFF) << c.part << int(c.start);
    }
}

TEST(FlashModel, AWriteProtectedChipTakesEveryCommandAndKeepsItsBytes) {
    Machine machine;
    ControllerSetup setup = chip("MX25L1021E", 0x5A);
    setup.faults.write_protected = true;
    Controller* controller = machine.add_controller(setup);
    Host host(machine, AT);
    ASSERT_TRUE(erase(host, "MX25L1021E", 32, 0));
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_START, SPACE_FLASH, 0, 0));
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_LAST, SPACE_FLASH, 8, 0, 0, 0));
    ASSERT_TRUE(host.wait_not_busy());
    EXPECT_EQ(count_not(*controller, 0, 0x20000, 0x5A), 0u);
    EXPECT_FALSE(controller->flash_touched());
    EXPECT_EQ(controller->flash_activity().refused_write_protected, 3u);
    EXPECT_EQ(machine.mailbox_commands(), 3u);
}

// Busy stays set for the chip family's times, and the host sees them by polling.
TEST(FlashModel, EraseAndPageProgramKeepBusyForTheFamilysTimes) {
    Machine machine;
    machine.add_controller(chip("MX25L1021E"));
    Host host(machine, AT);
    const FlashTiming& timing = flash_timing(find_flash_part_by_name("MX25L1021E"));
    ASSERT_TRUE(erase(host, "MX25L1021E", 16, 0));
    std::uint64_t posted = machine.clock().now_us();
    ASSERT_TRUE(host.wait_not_busy());
    std::uint64_t busy = machine.clock().now_us() - posted;
    EXPECT_GE(busy, 16 * timing.sector_erase_us);
    EXPECT_LT(busy, 16 * timing.sector_erase_us + 100);

    // 31 chunks of 8 bytes fill no page; the 32nd fills the first 256-byte page.
    ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_START, SPACE_FLASH, 0, 0));
    for (std::uint32_t address = 0; address < 256; address += 8) {
        ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_DATA, SPACE_FLASH, 8, address));
        posted = machine.clock().now_us();
        ASSERT_TRUE(host.wait_not_busy());
        busy = machine.clock().now_us() - posted;
        const std::uint64_t work = address == 248 ? timing.program_unit_us : 0;
        EXPECT_GE(busy, work) << address;
        EXPECT_LT(busy, work + 100) << address;
    }
}

std::vector<std::uint8_t> image_of(const char* version) {
    korvimg::ImageRecipe recipe;
    korvimg::parse_version(version, recipe.version);
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_TRUE(korvimg::build_image(recipe, image, error)) << error;
    return image;
}

TEST(FlashModel, ActivationStartsTheValidImageOfSectionOne) {
    const FirmwareVersion old_version{{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};
    const FirmwareVersion new_version{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}};
    const std::vector<std::uint8_t> image = image_of("120516_00_01_04");
    struct Case {
        const char* name;
        bool valid_image;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // register, byte
        FirmwareVersion after;
    };
    const Case cases[] = {
        {"activation", true, {{0xF340, 0x02}, {0xF342, 0x01}}, new_version},
        {"other writes between",
         true,
         {{0xF340, 0x02}, {0xF341, 0x07}, {0xF342, 0x01}},
         new_version},
        {"second register alone", true, {{0xF342, 0x01}}, old_version},
        {"reverse order", true, {{0xF342, 0x01}, {0xF340, 0x02}}, old_version},
        {"first register disarmed",
         true,
         {{0xF340, 0x02}, {0xF340, 0x00}, {0xF342, 0x01}},
         old_version},
        {"invalid image keeps the old firmware",
         false,
         {{0xF340, 0x02}, {0xF342, 0x01}},
         old_version},
    };
    for (const Case& c : cases) {
        Machine machine;
        ControllerSetup setup = chip("MX25X512X");
        if (c.valid_image) {
            std::copy(image.begin(), image.end(), setup.flash.begin());
        }
        Controller* controller = machine.add_controller(setup);
        Host host(machine, AT);
        for (const auto& [reg, value] : c.writes) {
            ASSERT_TRUE(host.send(0x23, 0x04, 1, reg, value));
        }
        ASSERT_TRUE(host.wait_not_busy());
        EXPECT_EQ(controller->running_version(), c.after) << c.name;
        EXPECT_EQ(host.read_data(0x08, 6, 0x80)[5], c.after.bytes[5]) << c.name;
    }
}

TEST(FlashModel, SectionOneVersionReadsAtMostOneSection) {
    const std::vector<std::uint8_t> image = image_of("120516_00_01_04");
    std::vector<std::uint8_t> flash(0x20000, 0xFF);
    EXPECT_EQ(section1_version(flash), FirmwareVersion{});
    std::copy(image.begin(), image.end(), flash.begin() + 0x10000);  // section 2 only
    EXPECT_EQ(section1_version(flash), FirmwareVersion{});
    std::copy(image.begin(), image.end(), flash.begin());
    EXPECT_EQ(section1_version(flash), (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}));
    // A chip smaller than the image holds no valid image.
    std::vector<std::uint8_t> tiny(image.begin(), image.begin() + 200);
    EXPECT_EQ(section1_version(tiny), FirmwareVersion{});
    EXPECT_EQ(section1_version({}), FirmwareVersion{});
}

// Flash writes and activations are counted against whoever drives the
// controller: its USB host controller running (run/stop set in BAR 0), bus
// mastering enabled in its command register, or a driver bound as the front
// knows it. An activation puts the host controller through its restart.
TEST(FlashModel, WritesAndActivationsUnderADriverAreCounted) {
    struct Case {
        const char* name;
        bool running;
        bool bus_master;
        const char* driver;
        std::uint64_t writes_while_running;
        std::uint64_t under_driver;
    };
    const Case cases[] = {
        {"nobody", false, false, "", 0, 0},
        {"host controller running", true, false, "", 3, 1},
        {"bus mastering", false, true, "", 0, 1},
        {"bound as the front knows", false, false, "xhci_hcd", 0, 1},
    };
    for (const Case& c : cases) {
        Machine machine;
        ControllerSetup setup = chip("MX25X512X");
        setup.driver = c.driver;
        Controller* controller = machine.add_controller(setup);
        Host host(machine, AT);
        if (c.running) {
            controller->host().write(HC_USBCMD, HC_CMD_RUN, 4, machine.clock().now_us());
        }
        if (c.bus_master) {
            host.write32(PCI_COMMAND_OFFSET, 0x0006);
        }
        ASSERT_TRUE(erase(host, "MX25X512X", 1, 0));
        ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_START, SPACE_FLASH, 0, 0));
        ASSERT_TRUE(host.send(OP_FLASH_PROGRAM_LAST, SPACE_FLASH, 8, 0, 0, 0));
        ASSERT_TRUE(host.send(0x23, 0x04, 1, REG_ACTIVATE_1, ACTIVATE_1_VALUE));
        ASSERT_TRUE(host.send(0x23, 0x04, 1, REG_ACTIVATE_2, ACTIVATE_2_VALUE));
        ASSERT_TRUE(host.wait_not_busy());
        const FlashActivity& activity = controller->flash_activity();
        EXPECT_EQ(activity.writes_while_running, c.writes_while_running) << c.name;
        EXPECT_EQ(activity.activations, 1u) << c.name;
        EXPECT_EQ(activity.activations_under_driver, c.under_driver) << c.name;
        EXPECT_EQ(machine.flash_writes_while_running(), c.writes_while_running) << c.name;
        EXPECT_EQ(machine.activations_under_driver(), c.under_driver) << c.name;
        // The restart stopped the host controller; it is in reset just after.
        const std::uint64_t now = machine.clock().now_us();
        EXPECT_FALSE(controller->host().running()) << c.name;
        EXPECT_FALSE(controller->host().answers(now)) << c.name;
        EXPECT_TRUE(controller->host().ready(now + HC_RESTART_READY_US)) << c.name;
        EXPECT_EQ(controller->bus_master(), c.bus_master) << c.name;
    }
}

}  // namespace
}  // namespace korvfw::sim
