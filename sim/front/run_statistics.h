// SPDX-License-Identifier: Apache-2.0
// The statistics of a run on the simulated machine, in the one form every
// front writes: korvfw-sim's "name: value" lines (docs/machine-file.md),
// which korvfw-sim prints and the rehearsal scripts show as written.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/model/machine.h"

namespace korvfw::sim {

struct RunStatistics {
    // nullopt where the front does not see the port operations (a QEMU
    // guest's are QEMU's): shown as "n/a".
    std::optional<std::uint64_t> port_operations;
    std::uint64_t config_accesses = 0;
    std::uint64_t mailbox_commands = 0;
    std::uint64_t simulated_us = 0;
    // User and system CPU time of the run's processes, in milliseconds.
    double host_cpu_ms = 0;
    // The fronts that run the program (the rehearsals) show its wall time
    // over its configuration accesses ("config_access_us"), "n/a" while the
    // time is unknown or no access was made.
    bool shows_access_time = false;
    std::optional<double> program_wall_s;
    std::uint64_t activations_under_driver = 0;
    std::uint64_t flash_writes_while_running = 0;
    // The program's system-log records, "LEVEL TEXT" each.
    std::vector<std::string> system_log;
};

// The machine's counts and time, with `cpu_ms` as the host's CPU time.
RunStatistics machine_statistics(const Machine& machine, double cpu_ms);

// One "name: value" line each: port_operations, config_accesses,
// mailbox_commands, simulated_ms (whole milliseconds), host_cpu_ms (three
// decimals), overhead (its ratio to the simulated time in microseconds, six
// decimals; "n/a" when no simulated time has passed), config_access_us
// (three decimals, when shown), activations_under_driver,
// flash_writes_while_running; then "system_log: LEVEL TEXT" per record.
void write_statistics(const RunStatistics& stats, std::ostream& out);

// The same lines into `file`, replaced. A failure is one line on `err`,
// "PROGRAM: FILE: cannot write the statistics: REASON"; returns false then.
bool write_statistics_file(const std::string& file, const RunStatistics& stats,
                           std::string_view program, std::ostream& err);

// User and system CPU time of this process so far, in milliseconds (getrusage):
// the tool and the simulator together.
double host_cpu_ms();

}  // namespace korvfw::sim
