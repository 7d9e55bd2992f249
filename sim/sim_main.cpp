/*
 * Runs a tool entry point against a simulated machine. It parses the simulator's own arguments,
 * loads the machine file, builds the machine, then calls the tool with a fresh argument vector of
 * "korvfw" followed by the remaining words. Port I/O and the clock point at the machine only while
 * the tool runs. Afterwards the machine is settled and its changed flash and running versions are
 * written back. With --stats, counters and CPU time go to the error stream.
 */
#include "sim/sim_main.h"

#include <sys/resource.h>

#include <cstdio>
#include <string_view>

#include "platform/clock.h"
#include "platform/port_io.h"
#include "sim/machine_file.h"
#include "sim/write_back.h"

namespace korvfw::sim {

namespace {
constexpr const char* USAGE = "usage: korvfw-sim [--stats] MACHINE_FILE [WORD...]";
}

bool parse_sim_args(int argc, char** argv, SimArgs& out, std::string& error) {
    SimArgs args;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--stats") {
            args.stats = true;
        } else if (word.size() > 1 && word[0] == '-' && word[1] == '-') {
            error = "unknown option \"" + std::string(word) + "\"\n" + USAGE;
            return false;
        } else {
            break;
        }
    }
    // Covers no arguments at all as well as options with no machine file after them.
    if (i >= argc) {
        error = USAGE;
        return false;
    }
    args.machine_file = argv[i];
    for (++i; i < argc; ++i) {
        args.words.emplace_back(argv[i]);
    }
    out = std::move(args);
    return true;
}

// User plus system CPU time of the whole process in milliseconds. For example, 1 s user and 250000
// µs system give 1250.
double host_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void print_stats(const Machine& machine, double cpu_ms, std::ostream& out) {
    const std::uint64_t simulated_us = machine.clock().now_us();
    char cpu[32];
    std::snprintf(cpu, sizeof cpu, "%.3f", cpu_ms);
    // Against the simulated time in microseconds, not the truncated milliseconds.
    char overhead[32] = "n/a";
    // Host CPU microseconds per simulated microsecond: 5 ms of CPU over 2500 µs simulated gives
    // 2.000000. At zero simulated time it stays "n/a" instead of dividing by zero.
    if (simulated_us > 0) {
        std::snprintf(overhead, sizeof overhead, "%.6f",
                      cpu_ms * 1000.0 / static_cast<double>(simulated_us));
    }
    out << "port_operations: " << machine.port_operations() << '\n'
        << "config_accesses: " << machine.config_accesses() << '\n'
        << "mailbox_commands: " << machine.mailbox_commands() << '\n'
        << "simulated_ms: " << simulated_us / 1000 << '\n'
        << "host_cpu_ms: " << cpu << '\n'
        << "overhead: " << overhead << '\n';
}

int sim_main(int argc, char** argv, ToolEntry tool, std::ostream& err) {
    SimArgs args;
    std::string error;
    if (!parse_sim_args(argc, argv, args, error)) {
        err << "korvfw-sim: " << error << '\n';
        return SIM_EXIT_USAGE;
    }
    MachineSetup setup;
    if (!load_machine_file(args.machine_file, setup, error)) {
        err << "korvfw-sim: " << args.machine_file << ": " << error << '\n';
        return SIM_EXIT_USAGE;
    }
    // Path, text and time scale are taken out before setup is moved into build_machine. The text
    // is needed later by write_back.
    const std::filesystem::path machine_path = setup.path;
    const std::string machine_text = std::move(setup.text);
    const double time_scale = setup.time_scale;
    Machine machine;
    build_machine(std::move(setup), machine);

    std::vector<std::string> words;
    words.emplace_back("korvfw");
    words.insert(words.end(), args.words.begin(), args.words.end());
    // Points into the strings of words, so words must not change while the tool runs. It ends in
    // nullptr like a C argv.
    std::vector<char*> tool_argv;
    for (std::string& word : words) {
        tool_argv.push_back(word.data());
    }
    tool_argv.push_back(nullptr);

    port_io_install(&machine);
    clock_install(&machine.clock());
    machine.clock().pace_with(time_scale);
    int status = tool(static_cast<int>(words.size()), tool_argv.data(), nullptr);
    // Uninstalled in the reverse order of installation, right after the tool returns.
    clock_install(nullptr);
    port_io_install(nullptr);

    // The tool's own output is complete; a failed write-back only adds its lines here.
    machine.settle();
    // Write-back runs whatever the tool returned. Its failure replaces the tool's status.
    if (!write_back(machine, machine_path, machine_text, err)) {
        status = SIM_EXIT_WRITE_BACK;
    }
    // Printed after write-back, so the CPU time includes it.
    if (args.stats) {
        print_stats(machine, host_cpu_ms(), err);
    }
    return status;
}

}  // namespace korvfw::sim
