// SPDX-License-Identifier: Apache-2.0
// The statistic lines every front writes: korvfw-sim's, with the lines of the
// fronts that run the program (the time per access, the system log).
#include "sim/front/run_statistics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace korvfw::sim {
namespace {

std::string lines(const RunStatistics& stats) {
    std::ostringstream out;
    write_statistics(stats, out);
    return out.str();
}

TEST(RunStatistics, TheRehearsalsAddTheTimePerAccessAndTheSystemLog) {
    RunStatistics stats;
    stats.port_operations = 10;
    stats.config_accesses = 4000;
    stats.mailbox_commands = 2;
    stats.simulated_us = 2'000'500;
    stats.host_cpu_ms = 12.5;
    stats.activations_under_driver = 1;
    stats.flash_writes_while_running = 3;
    const std::string head =
        "port_operations: 10\nconfig_accesses: 4000\nmailbox_commands: 2\nsimulated_ms: 2000\n"
        "host_cpu_ms: 12.500\noverhead: 0.006248\n";
    const std::string tail = "activations_under_driver: 1\nflash_writes_while_running: 3\n";
    EXPECT_EQ(lines(stats), head + tail);

    // A program that ran: its wall time over its accesses, "n/a" while unknown.
    stats.shows_access_time = true;
    EXPECT_EQ(lines(stats), head + "config_access_us: n/a\n" + tail);
    stats.program_wall_s = 0.25;
    EXPECT_EQ(lines(stats), head + "config_access_us: 62.500\n" + tail);
    stats.system_log = {"notice update one", "err update two"};
    EXPECT_EQ(lines(stats), head + "config_access_us: 62.500\n" + tail +
                                "system_log: notice update one\nsystem_log: err update two\n");

    // Port operations the front does not see, and no access at all.
    RunStatistics guest;
    guest.shows_access_time = true;
    guest.program_wall_s = 1.0;
    EXPECT_EQ(lines(guest),
              "port_operations: n/a\nconfig_accesses: 0\nmailbox_commands: 0\nsimulated_ms: 0\n"
              "host_cpu_ms: 0.000\noverhead: n/a\nconfig_access_us: n/a\n"
              "activations_under_driver: 0\nflash_writes_while_running: 0\n");
}

}  // namespace
}  // namespace korvfw::sim
