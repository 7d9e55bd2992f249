// SPDX-License-Identifier: Apache-2.0
// The simulator's flash timing: the family table against the catalogue, the
// busy times of erase and program commands, and whole updates of every
// catalogue part through the tool staying inside its 3-second waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/console.h"
#include "flash/catalogue.h"
#include "flash/sections.h"
#include "mailbox/mailbox.h"
#include "pci/controller_table.h"
#include "sim/model/flash_timing.h"
#include "sim/model/machine.h"

namespace korvfw::sim {
namespace {

constexpr std::uint64_t MAILBOX_WAIT_US = std::uint64_t{MAILBOX_TIMEOUT_SECONDS} * 1'000'000;

// The longest image the tool programs in one go on this part: the whole chip.
std::uint32_t longest_image(const FlashPart& part) {
    return flash_part_bytes(part);
}

std::uint32_t sector_bytes(const FlashPart& part) {
    return part.sector_units * FLASH_UNIT_BYTES;
}

TEST(FlashTiming, EveryCataloguePartHasAFamilyWithItsSectorSize) {
    const FlashTiming& unknown = flash_timing(nullptr);
    for (const FlashPart& part : FLASH_CATALOGUE) {
        const FlashTiming& timing = flash_timing(&part);
        EXPECT_NE(&timing, &unknown) << part.part_name;
        EXPECT_EQ(timing.sector_bytes, sector_bytes(part)) << part.part_name;
        EXPECT_GT(timing.sector_erase_us, 0u) << part.part_name;
        EXPECT_GT(timing.program_unit_us, 0u) << part.part_name;
    }
}

// The tool sends one erase for everything it programs, up to the whole chip
// (128 sectors of 4 KiB on MX25L4006E, four of 64 KiB on M25PE20): every count
// must end well inside the tool's wait for busy to clear, also one naming the
// largest sector size, and sector by sector the times add up until then.
TEST(FlashTiming, NoEraseTheToolSendsOutlastsItsWait) {
    for (const FlashPart& part : FLASH_CATALOGUE) {
        const FlashTiming& timing = flash_timing(&part);
        const std::uint32_t most = longest_image(part) / sector_bytes(part);
        for (std::uint32_t sectors = 1; sectors <= most; ++sectors) {
            const std::uint64_t busy = erase_busy_us(timing, sector_bytes(part), sectors);
            EXPECT_LT(busy + PHASE_TAKE_US, MAILBOX_WAIT_US) << part.part_name << ", " << sectors;
            EXPECT_EQ(busy, std::min(sectors * timing.sector_erase_us, LONGEST_ERASE_US))
                << part.part_name << ", " << sectors;
        }
        EXPECT_LT(erase_busy_us(timing, 0x10000, 0xFFFF) + PHASE_TAKE_US, MAILBOX_WAIT_US);
    }
}

TEST(FlashTiming, EraseAndProgramBusyTimes) {
    const FlashTiming& mxic = flash_timing(find_flash_part_by_name("MX25L1021E"));
    const FlashTiming& sst = flash_timing(find_flash_part_by_name("SST25VF010A"));
    // An erase naming another sector size than the family's is scaled by size.
    EXPECT_EQ(erase_busy_us(mxic, 0x1000, 17), 17 * mxic.sector_erase_us);
    EXPECT_EQ(erase_busy_us(mxic, 0x10000, 2), 32 * mxic.sector_erase_us);
    EXPECT_EQ(erase_busy_us(mxic, 0x1000, 0), 0u);

    struct Case {
        const FlashTiming& timing;
        std::uint32_t address, length;
        bool last;
        std::uint64_t units;
    };
    const Case cases[] = {
        {mxic, 0x0000, 8, false, 0},  // fills no page
        {mxic, 0x00F8, 8, false, 1},  // fills the first page
        {mxic, 0x10F8, 8, true, 1},   // fills its page: nothing left over
        {mxic, 0x0008, 5, true, 1},   // a partly filled page, programmed at the end
        {mxic, 0x0000, 0, true, 0},   // nothing to program
        {mxic, 0x00FC, 8, false, 1},  // crosses a page boundary
        {sst, 0x0000, 8, false, 8},   // byte programming: every byte
        {sst, 0x0000, 3, true, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(program_busy_us(c.timing, c.address, c.length, c.last),
                  c.units * c.timing.program_unit_us)
            << c.timing.family << " " << c.address << "+" << c.length;
    }
}

class NullSink : public ConsoleSink {
  public:
    void write(const char*, std::size_t) override {}
};

// The tool's update of a whole chip of each part: every wait ends before the
// time-out, and the run lasts at least the erase and program times.
TEST(FlashTiming, TheToolUpdatesEveryCataloguePartWithinItsWaits) {
    NullSink sink;
    console_set_sink(&sink);
    for (const FlashPart& part : FLASH_CATALOGUE) {
        Machine machine;
        ControllerSetup setup;
        setup.location = {3, 0, 0};
        setup.vendor_id = SUPPORTED_CONTROLLER_IDS[0].vendor_id;
        setup.device_id = SUPPORTED_CONTROLLER_IDS[0].device_id;
        setup.flash_part = &part;
        setup.flash.assign(flash_part_bytes(part), 0xFF);
        machine.add_controller(setup);
        MachineInstall installed(machine);
        controller_table_reset();
        ASSERT_EQ(scan_controllers(), 1);
        ASSERT_EQ(select_controller(0), STATUS_OK);

        const std::uint32_t length = longest_image(part);
        std::vector<std::uint8_t> image(length);
        for (std::uint32_t i = 0; i < length; ++i) {
            image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        }
        EXPECT_EQ(update_flash(part, image.data(), length), STATUS_OK) << part.part_name;

        const FlashTiming& timing = flash_timing(&part);
        const std::uint32_t sectors = (length + sector_bytes(part) - 1) / sector_bytes(part);
        const std::uint64_t units = (length + timing.program_bytes - 1) / timing.program_bytes;
        EXPECT_GE(machine.clock().now_us(), erase_busy_us(timing, sector_bytes(part), sectors) +
                                                units * timing.program_unit_us)
            << part.part_name;
    }
    controller_table_reset();
    console_set_sink(nullptr);
}

}  // namespace
}  // namespace korvfw::sim
