// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/verbose.h"
#include "fake_bus.h"
#include "pci/controller_table.h"
#include "pci/probe.h"

namespace korvfw {
namespace {

using testing::FakeBus;
using testing::FakeMailboxFirmware;
using testing::StepClock;

// Every test begins with an empty controller table and verbose level, a bus that records no port
// operations, and console output captured in out; TearDown removes all three hooks and resets the
// table and verbose level.
class ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_table_reset();
        verbose_reset();
        bus.record_ports = false;
        port_io_install(&bus);
        clock.step = 1;  // every wait ends within 3,000 readings
        clock_install(&clock);
        console_set_sink(&out);
    }
    void TearDown() override {
        port_io_install(nullptr);
        clock_install(nullptr);
        console_set_sink(nullptr);
        controller_table_reset();
        verbose_reset();
    }
    FakeBus bus;
    StepClock clock;
    StringSink out;
};

// The only firmware attached answers for function 1:0.0; function 2:0.0 is in the table but has
// nothing answering it.
TEST_F(ProbeTest, PrintsEachProbeByteInVerboseMode) {
    bus.add_function({1, 0, 0}, 0x5E2B, 0x7C30);
    bus.add_function({2, 0, 0}, 0x5E2B, 0x7C30);
    // One firmware serves both functions' answers in turn.
    FakeMailboxFirmware first(bus, {1, 0, 0});
    first.respond = [](const MailboxCommand& c, std::uint8_t out[8]) {
        EXPECT_EQ(c.space, 0x04);
        EXPECT_EQ(c.parameter, 0xF382u);
        EXPECT_EQ(c.length, 1);
        out[0] = 0x05;
    };
    verbose_raise();
    // discover_controllers scans the bus, then probes with a one-byte read of 0xF382 in space
    // 0x04, and in verbose mode prints the answer as 0xf382=5.
    discover_controllers();
    // The second function has no firmware behind it here; only the first answers.
    EXPECT_EQ(first.commands.size(), 1u);
    // Only the start of the output is checked, since more may follow it.
    EXPECT_TRUE(out.text.starts_with("0xf382=5\n"));
}

TEST_F(ProbeTest, AFailedProbeStopsProbingButKeepsTheTable) {
    for (int bus_number = 1; bus_number <= 3; ++bus_number) {
        bus.add_function({bus_number, 0, 0}, 0x5E2B, 0x7C30);
    }
    FakeMailboxFirmware firmware(bus, {1, 0, 0});
    firmware.stalled = true;
    verbose_raise();
    // The stalled first controller fails its probe: its line shows 0 and no other probe follows,
    // yet all three controllers stay in the table and the first one stays selected.
    discover_controllers();
    EXPECT_EQ(controller_count(), 3);
    EXPECT_EQ(out.text, "0xf382=0\n");
    std::int32_t bus_number = 0;
    current_location(&bus_number, nullptr, nullptr);
    EXPECT_EQ(bus_number, 1);
}

TEST_F(ProbeTest, QuietAtVerboseZero) {
    bus.add_function({1, 0, 0}, 0x5E2B, 0x7C30);
    FakeMailboxFirmware firmware(bus, {1, 0, 0});
    // At verbose level zero the probe is still made once; it only prints nothing.
    discover_controllers();
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(firmware.commands.size(), 1u);
}

}  // namespace
}  // namespace korvfw
