// SPDX-License-Identifier: Apache-2.0
// korvfw-pcifs: serves the simulated machine of a machine file as a FUSE
// file system laid out like the kernel's /sys/bus/pci, so that the hardware
// program korvfw can be run against it unchanged (scripts/rehearse).
#include <sys/prctl.h>

#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/claim_record.h"
#include "platform/standard_descriptors.h"
#include "sim/front/machine_run.h"
#include "sim/front/run_statistics.h"
#include "sim/korvfw-pcifs/pci_fs.h"
#include "sim/korvfw-pcifs/pci_tree.h"
#include "sim/korvfw-pcifs/rehearsal_log.h"
#include "sim/korvfw-pcifs/rehearsal_mounts.h"
#include "sim/korvfw-pcifs/rehearsed_program.h"
#include "sim/korvfw-sim/sim_main.h"

namespace {

using namespace korvfw::sim;

constexpr const char* USAGE =
    "usage: korvfw-pcifs [--stats FILE] MACHINE_FILE MOUNTPOINT\n"
    "       korvfw-pcifs --rehearse [--stats FILE] MACHINE_FILE -- PROGRAM [WORD...]";

constexpr const char* HELP =
    "Serves the simulated machine that MACHINE_FILE describes as a FUSE file\n"
    "system laid out like /sys/bus/pci, mounted on MOUNTPOINT, until it is\n"
    "unmounted; then writes back what the run changed, as korvfw-sim does.\n"
    "With --rehearse (as korvfw-rehearse runs it, in the private mount namespace\n"
    "it made), mounts over /sys/bus/pci, runs PROGRAM with its WORDs there,\n"
    "serves until it has exited, writes back and exits with its status.\n"
    "The program's system log goes to a socket of this program (/dev/log in the\n"
    "namespace), and --stats lists its records.\n"
    "\n"
    "  --stats FILE  after the run, write counts and times to FILE\n"
    "  --rehearse    run PROGRAM against the machine, as described above\n"
    "  -h, --help    print this text and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status: 0 when the file system ran and the machine was written back;\n"
    "1 when the file system's loop failed; 2 when the command line or the\n"
    "machine file is unusable, the file system cannot be mounted, or the\n"
    "write-back failed. See korvfw-pcifs(8).\n";

struct PcifsArgs {
    std::string stats_file;
    bool rehearsal = false;
    std::string machine_file;
    std::string mount_point;
    std::vector<std::string> program;  // the rehearsal's PROGRAM and WORDs
};

// The command line; false when the run ends here, with `status` set (after
// --help or --version, or a line on standard error).
bool parse_args(int argc, char** argv, PcifsArgs& args, int& status) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if ((word == "-h" || word == "--help") && positional.empty()) {
            std::cout << USAGE << '\n' << HELP;
            status = 0;
            return false;
        }
        if (word == "--version" && positional.empty()) {
            std::cout << "korvfw-pcifs " << KORVFW_VERSION << '\n';
            status = 0;
            return false;
        }
        if (word == "--stats" && i + 1 < argc && positional.empty()) {
            args.stats_file = argv[++i];
        } else if (word == "--rehearse" && positional.empty()) {
            args.rehearsal = true;
        } else if (word == "--" && args.rehearsal && positional.size() == 1) {
            args.program.assign(argv + i + 1, argv + argc);
            break;
        } else if (word.size() > 1 && word[0] == '-' && positional.empty()) {
            std::cerr << "korvfw-pcifs: unknown option \"" << word << "\"\n" << USAGE << '\n';
            status = SIM_EXIT_USAGE;
            return false;
        } else {
            positional.emplace_back(word);
        }
    }
    if (args.rehearsal ? positional.size() != 1 || args.program.empty() : positional.size() != 2) {
        std::cerr << "korvfw-pcifs: " << USAGE << '\n';
        status = SIM_EXIT_USAGE;
        return false;
    }
    args.machine_file = positional[0];
    args.mount_point = args.rehearsal ? REHEARSAL_MOUNT_POINT : positional[1];
    return true;
}

// A rehearsal runs only in the private mount namespace made for it, with the
// claim records kept from the host. False after saying why not.
bool enter_rehearsal() {
    const std::string problem = private_namespace_problem();
    if (!problem.empty()) {
        std::cerr << "korvfw-pcifs: --rehearse runs only in a private mount namespace made "
                     "for it (scripts/rehearse makes one); here "
                  << problem << '\n';
        return false;
    }
    // If whoever started the rehearsal dies, it ends as if told to stop.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string records_problem = private_claim_records();
    if (!records_problem.empty()) {
        std::cerr << "korvfw-pcifs: cannot keep the rehearsal's claim records from the host: "
                  << korvfw::CLAIM_RECORDS_PATH << ": " << records_problem << '\n';
        return false;
    }
    return true;
}

// The machine's time follows the wall clock: before every access, simulated
// time catches up with (wall time since the mount) / time_scale, so a
// modelled 1 s erase ends after time_scale seconds of real time while the tool
// waits on its own, real clock. A machine file without a time_scale (or with
// 0, which only a tool running on the simulated clock can use) runs at 1.
// Above a scale of about 3 the accesses themselves would carry simulated time
// ahead of the wall clock (each costs more simulated time than the wall time
// it takes, times the scale); that lead is slept off, so the promised
// t x time_scale of wall time holds at every scale.
// The machine has one clock for all its functions, and this runs under the
// tree's lock: an erase on one controller ends after its time x time_scale
// of wall time whatever the others do meanwhile, and a lead slept off here is
// one that every worker thread would have to sleep off before its access.
void sync_to_wall(void* machine) {
    static_cast<Machine*>(machine)->clock().follow_wall();
}

// The file system on `mount_point`; nullptr after saying why not.
fuse* mount_file_system(PciTree& tree, const std::string& mount_point) {
    const std::string problem = mount_problem(mount_point);
    fuse* fs = problem.empty() ? make_pci_file_system(tree) : nullptr;
    if (fs == nullptr) {
        std::cerr << "korvfw-pcifs: cannot start the file system: "
                  << (problem.empty() ? "libfuse refused its options, or memory ran out" : problem)
                  << '\n';
        return nullptr;
    }
    if (fuse_mount(fs, mount_point.c_str()) != 0) {
        std::cerr << "korvfw-pcifs: " << mount_point
                  << ": cannot mount: the kernel refused the FUSE mount (libfuse's line above "
                     "says why)\n";
        fuse_destroy(fs);
        return nullptr;
    }
    return fs;
}

// Serves until the file system is unmounted or SIGTERM, SIGINT or SIGHUP
// ends the loop; 1 when the loop failed.
int serve_until_unmounted(fuse* fs) {
    fuse_set_signal_handlers(fuse_get_session(fs));
    const int loop = serve(fs);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    // The loop gives the signal that ended it, or minus an errno on failure.
    return loop < 0 ? 1 : 0;
}

// In a rehearsal the program's CPU time counts with this process's, and its
// wall time gives the time per access; its system-log records follow.
RunStatistics rehearsal_statistics(const Machine& machine, const RehearsedProgram& program,
                                   RehearsalLog& log) {
    RunStatistics stats = machine_statistics(machine, host_cpu_ms());
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    stats.host_cpu_ms +=
        (seconds(program.usage().ru_utime) + seconds(program.usage().ru_stime)) * 1000.0;
    stats.shows_access_time = true;
    stats.program_wall_s = program.wall_seconds();
    for (const LogRecord& record : log.finish()) {
        stats.system_log.push_back(record.level + " " + record.text);
    }
    return stats;
}

}  // namespace

int main(int argc, char** argv) {
    korvfw::keep_standard_descriptors();  // before any file is opened
    PcifsArgs args;
    int status = 0;
    if (!parse_args(argc, argv, args, status)) {
        return status;
    }
    if (args.rehearsal && !enter_rehearsal()) {
        return SIM_EXIT_USAGE;
    }
    // The tool runs in this program's folder; its words are known only in a
    // rehearsal.
    MachineRun run("korvfw-pcifs");
    const std::vector<std::string> words =
        args.program.empty()
            ? args.program
            : std::vector<std::string>(args.program.begin() + 1, args.program.end());
    if (!run.load(args.machine_file, words, std::cerr)) {
        return SIM_EXIT_USAGE;
    }
    Machine& machine = run.machine();
    PciTree tree(machine);
    tree.set_before_access(&sync_to_wall, &machine);
    fuse* fs = mount_file_system(tree, args.mount_point);
    if (fs == nullptr) {
        return SIM_EXIT_USAGE;
    }

    // The program's system-log records stay in the rehearsal.
    RehearsalLog rehearsal_log;
    std::string error;
    if (args.rehearsal && !rehearsal_log.start(error)) {
        std::cerr << "korvfw-pcifs: cannot keep the system log inside the rehearsal: " << error
                  << "; nothing was started\n";
        fuse_unmount(fs);
        fuse_destroy(fs);
        return SIM_EXIT_USAGE;
    }
    RehearsedProgram program;
    machine.clock().pace_with(run.wall_time_scale());
    if (!args.rehearsal) {
        status = serve_until_unmounted(fs);
    } else {
        program.start(args.program);
        rehearsal_log.receive_in_background();
        serve(fs);
        status = program.wait();
    }
    fuse_unmount(fs);
    fuse_destroy(fs);

    // The tool has gone: what it changed goes back to the files, as after a
    // korvfw-sim run, whole, whatever signal comes meanwhile.
    hold_run_signals();
    if (!run.write_back(std::cerr)) {
        status = SIM_EXIT_WRITE_BACK;
    }
    if (!args.stats_file.empty()) {
        const RunStatistics stats = args.rehearsal
                                        ? rehearsal_statistics(machine, program, rehearsal_log)
                                        : machine_statistics(machine, host_cpu_ms());
        if (!write_statistics_file(args.stats_file, stats, "korvfw-pcifs", std::cerr)) {
            status = SIM_EXIT_USAGE;
        }
    }
    return status;
}
