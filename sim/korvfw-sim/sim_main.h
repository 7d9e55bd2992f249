// SPDX-License-Identifier: Apache-2.0
// korvfw-sim: the tool run against a simulated machine from a machine file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "sim/front/run_statistics.h"
#include "sim/model/machine.h"

namespace korvfw::sim {

// Exit status when the command line or the machine file is unusable; the tool
// does not run then.
inline constexpr int SIM_EXIT_USAGE = 2;
// Exit status, whatever the tool's, when what the run changed could not be
// written back to the flash files or the machine file.
inline constexpr int SIM_EXIT_WRITE_BACK = 2;

struct SimArgs {
    // --help and --version print and end the run; the machine is not loaded.
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    bool stats = false;
    std::string machine_file;
    std::vector<std::string> words;  // handed to the tool after "korvfw"
};

// korvfw-sim [--stats] MACHINE_FILE [WORD...]: options only before the file;
// every word after it belongs to the tool. Before the file, any word that
// starts with '-' is an option ("--" ends them, for a file named "-x");
// -h and --help ask for the help text, --version for the version.
bool parse_sim_args(int argc, char** argv, SimArgs& out, std::string& error);

// The text of --help, ending in a line end.
std::string sim_help_text();

// korvfw-sim's statistic lines (write_statistics) of the machine, with
// `cpu_ms` as the host's CPU time.
void print_stats(const Machine& machine, double cpu_ms, std::ostream& out);

using ToolEntry = int (*)(int argc, char** argv, HardwareGate gate);

// Loads the machine file, installs the machine and its virtual clock, runs
// `tool` with no gate, writes back what the run changed, and returns the
// tool's exit status; SIM_EXIT_USAGE with a message on `err` when the
// arguments or the machine file are unusable, SIM_EXIT_WRITE_BACK when a
// write-back failed. Statistics, when asked for, go to `err` after the run.
// --help and --version print on `out` and return 0.
int sim_main(int argc, char** argv, ToolEntry tool, std::ostream& err, std::ostream& out);

}  // namespace korvfw::sim
