// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-sim/sim_main.h"

#include <sys/resource.h>

#include <cstdio>
#include <string_view>

#include "base/run_record.h"
#include "platform/stop_signals.h"
#include "sim/machine_file/machine_file.h"
#include "sim/machine_file/write_back.h"

namespace korvfw::sim {

namespace {
constexpr const char* USAGE = "usage: korvfw-sim [--stats] MACHINE_FILE [WORD...]";
}

std::string sim_help_text() {
    return std::string(USAGE) +
           "\n"
           "Runs korvfw against the simulated PCI bus that MACHINE_FILE describes;\n"
           "the WORDs are korvfw's command line: korvfw-sim machine.json /U fw.bin\n"
           "\n"
           "  --stats     after the run, print counts and times on standard error\n"
           "  -h, --help  print this text and exit\n"
           "  --version   print the version and exit\n"
           "\n"
           "Exit status: korvfw's (0 or 1); 2 when the command line or the machine\n"
           "file is unusable, or when what the run changed could not be written back.\n"
           "See korvfw-sim(1).\n";
}

bool parse_sim_args(int argc, char** argv, SimArgs& out, std::string& error) {
    SimArgs args;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--stats") {
            args.stats = true;
        } else if (word == "-h" || word == "--help") {
            args.action = SimArgs::Action::Help;
            out = std::move(args);
            return true;
        } else if (word == "--version") {
            args.action = SimArgs::Action::Version;
            out = std::move(args);
            return true;
        } else if (word == "--") {
            ++i;
            break;
        } else if (word.size() > 1 && word[0] == '-') {
            error = "unknown option \"" + std::string(word) + "\"\n" + USAGE;
            return false;
        } else {
            break;
        }
    }
    if (i >= argc) {
        error = std::string("no machine file given\n") + USAGE;
        return false;
    }
    args.machine_file = argv[i];
    for (++i; i < argc; ++i) {
        args.words.emplace_back(argv[i]);
    }
    out = std::move(args);
    return true;
}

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
    if (simulated_us > 0) {
        std::snprintf(overhead, sizeof overhead, "%.6f",
                      cpu_ms * 1000.0 / static_cast<double>(simulated_us));
    }
    out << "port_operations: " << machine.port_operations() << '\n'
        << "config_accesses: " << machine.config_accesses() << '\n'
        << "mailbox_commands: " << machine.mailbox_commands() << '\n'
        << "simulated_ms: " << simulated_us / 1000 << '\n'
        << "host_cpu_ms: " << cpu << '\n'
        << "overhead: " << overhead << '\n'
        << "activations_under_driver: " << machine.activations_under_driver() << '\n'
        << "flash_writes_while_running: " << machine.flash_writes_while_running() << '\n';
}

int sim_main(int argc, char** argv, ToolEntry tool, std::ostream& err, std::ostream& out) {
    SimArgs args;
    std::string error;
    if (!parse_sim_args(argc, argv, args, error)) {
        err << "korvfw-sim: " << error << '\n';
        return SIM_EXIT_USAGE;
    }
    if (args.action == SimArgs::Action::Help) {
        out << sim_help_text();
        return 0;
    }
    if (args.action == SimArgs::Action::Version) {
        out << "korvfw-sim " << KORVFW_VERSION << '\n';
        return 0;
    }
    // Held until the write-back is done: runs on one machine file take turns.
    MachineFileLock lock;
    lock.waiting_note = "korvfw-sim: " + args.machine_file +
                        ": waiting for another run on this machine file to finish\n";
    MachineSetup setup;
    if (!load_machine_file(args.machine_file, setup, error, &lock) ||
        !check_flash_files(setup, args.words, ".", error)) {
        err << "korvfw-sim: " << args.machine_file << ": " << error << '\n';
        return SIM_EXIT_USAGE;
    }
    const std::filesystem::path machine_path = setup.path;
    const std::string machine_text = std::move(setup.text);
    const double time_scale = setup.time_scale;
    Machine machine;
    build_machine(std::move(setup), machine);

    std::vector<std::string> words;
    words.emplace_back("korvfw");
    words.insert(words.end(), args.words.begin(), args.words.end());
    std::vector<char*> tool_argv;
    for (std::string& word : words) {
        tool_argv.push_back(word.data());
    }
    tool_argv.push_back(nullptr);

    run_record_program("korvfw-sim", KORVFW_VERSION);
    // The simulated machine, like a real one, keeps what the tool did: the
    // write-back below runs whatever signal came during the run.
    stop_signals().watch();
    int status = 0;
    {
        MachineInstall installed(machine);
        machine.clock().pace_with(time_scale);
        status = tool(static_cast<int>(words.size()), tool_argv.data(), nullptr);
        machine.clock().pace_now();
    }

    // The tool's own output is complete; a failed write-back only adds its lines here.
    machine.settle();
    if (!write_back(machine, machine_path, machine_text, err)) {
        status = SIM_EXIT_WRITE_BACK;
    }
    if (args.stats) {
        print_stats(machine, host_cpu_ms(), err);
    }
    stop_signals().unwatch();
    return status;
}

}  // namespace korvfw::sim
