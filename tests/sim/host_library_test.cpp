// SPDX-License-Identifier: Apache-2.0
// The tool's own lower layers (scan, probe, mailbox, transfers) against the
// simulated machine: the firmware contract seen from the host's side.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/console.h"
#include "base/verbose.h"
#include "mailbox/mailbox.h"
#include "mailbox/transfer.h"
#include "pci/controller_table.h"
#include "pci/probe.h"
#include "sim/model/machine.h"

namespace korvfw::sim {
namespace {

// Each test starts with an empty controller table, a reset verbose level and console output
// captured in sink_, with the machine installed for the tool's lower layers; TearDown undoes these
// steps in reverse order.
class HostLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_table_reset();
        verbose_reset();
        console_set_sink(&sink_);
        // Held in an optional so that TearDown can end the install explicitly, before the sink is
        // detached and the table is cleared.
        installed_.emplace(machine_);
    }
    void TearDown() override {
        installed_.reset();
        console_set_sink(nullptr);
        verbose_reset();
        controller_table_reset();
    }

    Controller* add(PciLocation at, std::uint16_t vendor, std::uint16_t device, std::uint8_t probe,
                    Faults faults = {}) {
        ControllerSetup setup;
        setup.location = at;
        setup.vendor_id = vendor;
        setup.device_id = device;
        setup.probe_byte = probe;
        // The discovery test reads this version back through read_running_version.
        setup.running_version = {{0x12, 0x34, 0x56, 0x00, 0x01, 0x02}};
        setup.faults = faults;
        return machine_.add_controller(setup);
    }

    Machine machine_;
    std::optional<MachineInstall> installed_;
    StringSink sink_;
};

TEST_F(HostLibrary, DiscoveryScansInPairOrderAndProbesEachController) {
    add({2, 0, 0}, 0x4D6A, 0x3962, 0x05);
    add({5, 0, 0}, 0x5E2B, 0x7C30, 0x1A);
    add({6, 0, 0}, 0x1234, 0x5678, 0x00);  // not a supported pair
    verbose_raise();
    discover_controllers();
    ASSERT_EQ(controller_count(), 2);
    // The probe bytes print in pair order, not location order: the controller at bus 5 comes
    // before the one at bus 2. The unsupported controller is never probed, so only two mailbox
    // commands are sent.
    EXPECT_EQ(sink_.text, "0xf382=1a\n0xf382=5\n");
    EXPECT_EQ(machine_.mailbox_commands(), 2u);

    ASSERT_EQ(select_controller(0), STATUS_OK);
    FirmwareVersion version{};
    ASSERT_EQ(read_running_version(version), STATUS_OK);
    EXPECT_EQ(version, (FirmwareVersion{{0x12, 0x34, 0x56, 0x00, 0x01, 0x02}}));

    const std::uint8_t data[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Eleven bytes are written and read back from the same address, and the bytes must come back
    // unchanged.
    ASSERT_EQ(mem_write(MEM_SPACE_1, 0x100, 11, data), STATUS_OK);
    std::uint8_t back[11] = {};
    ASSERT_EQ(mem_read(MEM_SPACE_1, 0x100, 11, back), STATUS_OK);
    EXPECT_EQ(0, std::memcmp(back, data, 11));
}

TEST_F(HostLibrary, AStalledFirmwareTimesOutAfterThreeVirtualSeconds) {
    Faults stall;
    stall.stall_after_commands = 1;
    add({0, 3, 0}, 0x5E2B, 0x7C30, 0x07, stall);
    // stall_after_commands is 1 and the probe uses up that one command, so the firmware never
    // answers the read that follows.
    discover_controllers();  // the probe is command 1
    ASSERT_EQ(controller_count(), 1);
    std::uint64_t start = machine_.clock().now_us();
    std::uint8_t byte = 0;
    EXPECT_EQ(mem_read(MEM_SPACE_REGISTERS, 0xF382, 1, &byte), ERR_TIMEOUT);
    std::uint64_t waited = machine_.clock().now_us() - start;
    // The wait is 3 virtual seconds, less up to 1 ms of clock rounding, and may run up to 10 ms
    // over.
    EXPECT_GE(waited, 2999000u);  // the clock counts whole milliseconds
    EXPECT_LT(waited, 3010000u);
}

TEST_F(HostLibrary, AVanishedFunctionIsATransferError) {
    Faults vanish;
    vanish.vanish_after_commands = 1;
    add({0, 3, 0}, 0x5E2B, 0x7C30, 0x07, vanish);
    // The probe succeeds, and then the function vanishes. The read fails as a transfer error, not
    // as a timeout.
    discover_controllers();
    ASSERT_EQ(controller_count(), 1);
    std::uint8_t byte = 0;
    EXPECT_EQ(mem_read(MEM_SPACE_REGISTERS, 0xF382, 1, &byte), ERR_TRANSFER);
}

}  // namespace
}  // namespace korvfw::sim
