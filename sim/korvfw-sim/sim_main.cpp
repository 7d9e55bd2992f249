// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-sim/sim_main.h"

#include <string_view>

#include "base/run_record.h"
#include "platform/stop_signals.h"
#include "sim/front/machine_run.h"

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

// Fills a local SimArgs and moves it into `out` only on success, so `out` is left as it was on an
// error; --help or --version ends the scan at once, whatever follows. Example: "korvfw-sim --stats
// m.json /U fw.bin" gives stats, machine_file "m.json", words {"/U", "fw.bin"}.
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
    // Reached with no words left, or with "--" as the last word.
    if (i >= argc) {
        error = std::string("no machine file given\n") + USAGE;
        return false;
    }
    args.machine_file = argv[i];
    // Every word after the machine file goes to the tool, even one starting with '-'.
    for (++i; i < argc; ++i) {
        args.words.emplace_back(argv[i]);
    }
    out = std::move(args);
    return true;
}

void print_stats(const Machine& machine, double cpu_ms, std::ostream& out) {
    write_statistics(machine_statistics(machine, cpu_ms), out);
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
    MachineRun run("korvfw-sim");
    if (!run.load(args.machine_file, args.words, err)) {
        return SIM_EXIT_USAGE;
    }
    Machine& machine = run.machine();

    // The tool sees "korvfw" as its argv[0]; tool_argv points into `words`, so `words` must
    // outlive the tool call, and the closing null keeps the argv convention.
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
        // The install lasts only for this block, so it has ended before the write-back below.
        MachineInstall installed(machine);
        machine.clock().pace_with(run.time_scale());
        // The gate argument is null: the tool runs with no gate.
        status = tool(static_cast<int>(words.size()), tool_argv.data(), nullptr);
        machine.clock().pace_now();
    }

    // The tool's own output is complete; a failed write-back only adds its lines here.
    if (!run.write_back(err)) {
        // Replaces the tool's own status, even a successful 0.
        status = SIM_EXIT_WRITE_BACK;
    }
    if (args.stats) {
        // CPU time is read after the write-back, so it includes that work.
        print_stats(machine, host_cpu_ms(), err);
    }
    // Unwatched only after the write-back and the statistics, so a signal during either still
    // leaves them to finish.
    stop_signals().unwatch();
    return status;
}

}  // namespace korvfw::sim
