// SPDX-License-Identifier: Apache-2.0
// One controller at bus 1, device 0, function 0 with a scripted firmware,
// selected as the current controller, on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include "fake_bus.h"
#include "pci/controller_table.h"

namespace korvfw::testing {

class MailboxTest : public ::testing::Test {
  protected:
    static constexpr PciLocation AT{1, 0, 0};

    void SetUp() override {
        controller_table_reset();
        bus.add_function(AT, 0x5E2B, 0x7C30);
        port_io_install(&bus);
        clock_install(&clock);
        bus.record_ports = false;
        ASSERT_EQ(scan_controllers(), 1);
        ASSERT_EQ(select_controller(0), STATUS_OK);
        bus.record_ports = true;
    }
    void TearDown() override {
        port_io_install(nullptr);
        clock_install(nullptr);
        controller_table_reset();
    }

    // Configuration accesses as "r8 E0", "w32 F8=00060840", ...
    std::vector<std::string> trace() const {
        std::vector<std::string> lines;
        for (const ConfigAccess& a : bus.accesses) {
            char line[40];
            if (a.write) {
                std::snprintf(line, sizeof line, "w%d %02X=%0*X", a.width * 8, a.reg, a.width * 2,
                              a.value);
            } else {
                std::snprintf(line, sizeof line, "r%d %02X", a.width * 8, a.reg);
            }
            lines.emplace_back(line);
        }
        return lines;
    }

    FakeBus bus;
    StepClock clock;
    FakeMailboxFirmware firmware{bus, AT};
};

}  // namespace korvfw::testing
