// SPDX-License-Identifier: Apache-2.0
#include "sim/front/run_statistics.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace korvfw::sim {

namespace {

std::string decimals(double value, int places) {
    char text[48];
    // snprintf cuts off text that does not fit in the 48 characters rather than overrunning it.
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

}  // namespace

// Only the machine's counters, its clock and the given CPU time are filled in. shows_access_time,
// program_wall_s and system_log keep their defaults for the caller to set.
RunStatistics machine_statistics(const Machine& machine, double cpu_ms) {
    RunStatistics stats;
    stats.port_operations = machine.port_operations();
    stats.config_accesses = machine.config_accesses();
    stats.mailbox_commands = machine.mailbox_commands();
    stats.simulated_us = machine.clock().now_us();
    stats.host_cpu_ms = cpu_ms;
    stats.activations_under_driver = machine.activations_under_driver();
    stats.flash_writes_while_running = machine.flash_writes_while_running();
    return stats;
}

void write_statistics(const RunStatistics& stats, std::ostream& out) {
    out << "port_operations: ";
    if (stats.port_operations) {
        out << *stats.port_operations << '\n';
    } else {
        out << "n/a\n";
    }
    // simulated_ms uses integer division, so 2999 us prints as 2. Overhead is host CPU ms per
    // simulated ms: 50 ms of CPU over 100000 us gives 50 * 1000 / 100000 = 0.500000.
    out << "config_accesses: " << stats.config_accesses << '\n'
        << "mailbox_commands: " << stats.mailbox_commands << '\n'
        << "simulated_ms: " << stats.simulated_us / 1000 << '\n'
        << "host_cpu_ms: " << decimals(stats.host_cpu_ms, 3)
        << '\n'
        // Against the simulated time in microseconds, not the truncated milliseconds.
        << "overhead: "
        << (stats.simulated_us > 0
                ? decimals(stats.host_cpu_ms * 1000.0 / static_cast<double>(stats.simulated_us), 6)
                : "n/a")
        << '\n';
    if (stats.shows_access_time) {
        // Example: 0.5 s of wall time over 1000 accesses gives 0.5 * 1e6 / 1000 = 500.000 us per
        // access.
        out << "config_access_us: "
            << (stats.program_wall_s && stats.config_accesses > 0
                    ? decimals(
                          *stats.program_wall_s * 1e6 / static_cast<double>(stats.config_accesses),
                          3)
                    : "n/a")
            << '\n';
    }
    out << "activations_under_driver: " << stats.activations_under_driver << '\n'
        << "flash_writes_while_running: " << stats.flash_writes_while_running << '\n';
    for (const std::string& record : stats.system_log) {
        out << "system_log: " << record << '\n';
    }
}

bool write_statistics_file(const std::string& file, const RunStatistics& stats,
                           std::string_view program, std::ostream& err) {
    // errno is cleared so that a value left by earlier calls is not reported. If the stream fails
    // without setting errno, the message says "write failed".
    errno = 0;
    std::ofstream out(file, std::ios::trunc);
    write_statistics(stats, out);
    // Closing before the check makes a failed final flush count as a failure too.
    out.close();
    if (!out) {
        err << program << ": " << file << ": cannot write the statistics: "
            << (errno != 0 ? std::strerror(errno) : "write failed") << '\n';
        return false;
    }
    return true;
}

double host_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        // Example: tv_sec 2 and tv_usec 500 give 2000.5 ms.
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace korvfw::sim
