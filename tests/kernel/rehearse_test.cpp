// SPDX-License-Identifier: Apache-2.0
// The rehearsal: the hardware program korvfw, unmodified, run through the
// kernel against korvfw-pcifs (scripts/rehearse), compared with korvfw-sim on
// a copy of the same folder: standard output, exit status and every file left
// behind must be the same. The only difference allowed is the line that names
// a refused access, which only a kernel can give.
//
// Each case runs as its own test process. Without root, /dev/fuse or a private
// mount namespace the process prints why and exits 77 (skipped); CI fails on
// any skipped kernel test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/rehearsal_bench.h"
#include "support/run_program.h"
#include "support/skippable_main.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using test::copy_folder;
using test::folder_files;
using test::ProgramResult;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

void make_bench(const fs::path& dir, const std::string& faults) {
    test::make_rehearsal_bench(dir, faults);
}

ProgramResult rehearse(const fs::path& dir, const std::vector<std::string>& words) {
    return run_program(KORVFW_REHEARSE_PATH, words, dir);
}

ProgramResult simulate(const fs::path& dir, const std::vector<std::string>& words) {
    return run_program(KORVFW_SIM_PATH, words, dir);
}

// Splits out the lines naming a refused access.
std::string without_refusals(const std::string& out, std::vector<std::string>& refusals) {
    std::istringstream in(out);
    std::string line;
    std::string kept;
    while (std::getline(in, line)) {
        if (line.rfind("PCI configuration ", 0) == 0) {
            refusals.push_back(line);
        } else {
            kept += line + "\n";
        }
    }
    return kept;
}

struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string faults;  // of the first controller
    // The line the rehearsal adds, before the first controller's abort line
    // (or its failed version line); empty: none.
    std::string refusal;
};

const std::string REMOVED = "PCI configuration read of 0000:03:00.0 refused: No such device";
const std::string REFUSED_WRITE =
    "PCI configuration write to 0000:03:00.0 refused: Operation not permitted";

// Points inside each operation: /U fails while programming, /C while
// reading its section, /D and /T at the version read after the probe.
const Case CASES[] = {
    {"Update", {"/U", "fw.bin"}, "", ""},
    {"UpdateStall", {"/U", "fw.bin"}, "\"stall_after_commands\": 12", ""},
    {"UpdateVanish", {"/U", "fw.bin"}, "\"vanish_after_commands\": 12", ""},
    {"UpdateRemoval", {"/U", "fw.bin"}, "\"removed_after_commands\": 12", REMOVED},
    {"UpdateRefusedWrite",
     {"/U", "fw.bin"},
     "\"refuse_config_writes_after_commands\": 12",
     REFUSED_WRITE},
    {"Verify", {"/C"}, "", ""},
    {"VerifyStall", {"/C"}, "\"stall_after_commands\": 100", ""},
    {"VerifyVanish", {"/C"}, "\"vanish_after_commands\": 100", ""},
    {"VerifyRemoval", {"/C"}, "\"removed_after_commands\": 100", REMOVED},
    {"Display", {"/D"}, "", ""},
    {"DisplayStall", {"/D"}, "\"stall_after_commands\": 1", ""},
    {"DisplayVanish", {"/D"}, "\"vanish_after_commands\": 1", ""},
    {"DisplayRemoval", {"/D"}, "\"removed_after_commands\": 1", REMOVED},
    {"DisplayRefusedWrite", {"/D"}, "\"refuse_config_writes_after_commands\": 1", REFUSED_WRITE},
    {"Check", {"/T"}, "", ""},
    {"CheckStall", {"/T"}, "\"stall_after_commands\": 1", ""},
    {"CheckVanish", {"/T"}, "\"vanish_after_commands\": 1", ""},
    {"CheckRemoval", {"/T"}, "\"removed_after_commands\": 1", REMOVED},
};

// A faulty controller's block never ends in success: the abort line (with
// the refusal right before it), or /D's unknown version and /T's FAIL!.
void expect_failed_block(const Case& c, const ProgramResult& r) {
    const std::size_t start = r.out.find("1 > Bus:0x03");
    const std::size_t end = r.out.find("2 > Bus:0x04");
    ASSERT_NE(start, std::string::npos) << r.out;
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string block = r.out.substr(start, end - start);
    const std::string& op = c.words[0];
    if (op == "/D") {
        EXPECT_NE(block.find("Version : unknown\n" + c.refusal), std::string::npos) << block;
    } else if (op == "/T") {
        EXPECT_NE(block.find(c.refusal + (c.refusal.empty() ? "" : "\n") + "FAIL!\n"),
                  std::string::npos)
            << block;
    } else {
        EXPECT_NE(block.find(c.refusal + (c.refusal.empty() ? "" : "\n") + "\nProcess Aborted, "),
                  std::string::npos)
            << block;
    }
    if (op != "/D") {
        EXPECT_EQ(r.status, 1);
    }
}

class Rehearsal : public ::testing::TestWithParam<Case> {};

TEST_P(Rehearsal, GivesWhatTheSimulatorGives) {
    const Case& c = GetParam();
    TempDir sim_dir;
    TempDir kernel_dir;
    make_bench(sim_dir.path(), c.faults);
    copy_folder(sim_dir.path(), kernel_dir.path());

    std::vector<std::string> words{"machine.json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ProgramResult sim = simulate(sim_dir.path(), words);
    const ProgramResult kernel = rehearse(kernel_dir.path(), words);

    EXPECT_EQ(kernel.err, sim.err);  // korvfw's notes on standard error, and nothing else
    EXPECT_EQ(kernel.status, sim.status);
    std::vector<std::string> refusals;
    EXPECT_EQ(without_refusals(kernel.out, refusals), sim.out) << kernel.out;
    if (c.refusal.empty()) {
        EXPECT_TRUE(refusals.empty()) << kernel.out;
    } else {
        EXPECT_EQ(refusals, std::vector<std::string>{c.refusal}) << kernel.out;
    }
    // Files are compared whole; the names first, for a readable failure.
    const auto sim_files = folder_files(sim_dir.path());
    const auto kernel_files = folder_files(kernel_dir.path());
    std::vector<std::string> sim_names;
    std::vector<std::string> kernel_names;
    for (const auto& [name, bytes] : sim_files) {
        sim_names.push_back(name);
    }
    for (const auto& [name, bytes] : kernel_files) {
        kernel_names.push_back(name);
    }
    ASSERT_EQ(kernel_names, sim_names);
    for (const auto& [name, bytes] : sim_files) {
        EXPECT_TRUE(kernel_files.at(name) == bytes) << name << " differs";
    }
    if (!c.faults.empty()) {
        expect_failed_block(c, kernel);
    }
}

// A hot-unplug set on one function of a two-function device removes the
// device's slot: both functions go, in the simulator as through the kernel
// (and in a QEMU guest), and the device on another bus is updated. One
// controller after the other, so that the removal comes at the same step.
TEST(RehearsalRemoval, AHotUnplugRemovesEveryFunctionOfTheDevice) {
    TempDir sim_dir;
    TempDir kernel_dir;
    write_file(sim_dir.path() / "fw.bin", test::bench_image(test::BENCH_NEW_VERSION, 7));
    write_file(sim_dir.path() / "korvfw.cfg", "[Customer]\nSEQUENTIAL = 1\n");
    std::string machine = "{\"controllers\": [";
    const char* places[] = {"\"bus\": 3, \"device\": 0, \"function\": 0",
                            "\"bus\": 3, \"device\": 0, \"function\": 1",
                            "\"bus\": 4, \"device\": 0, \"function\": 0"};
    for (int k = 0; k < 3; ++k) {
        machine += std::string(k == 0 ? "" : ",\n") + "{" + places[k] +
                   ", \"vendor_id\": \"0x5E2B\", \"device_id\": \"0x7C30\", "
                   "\"running_version\": \"" +
                   test::BENCH_OLD_VERSION +
                   "\", \"flash_part\": \"MX25L1021E\", \"flash_file\": \"f" + std::to_string(k) +
                   ".bin\"" + (k == 0 ? ", \"faults\": {\"removed_after_commands\": 12}" : "") +
                   "}";
    }
    write_file(sim_dir.path() / "machine.json", machine + "]}\n");
    copy_folder(sim_dir.path(), kernel_dir.path());
    const std::vector<std::string> words{"machine.json", "/U", "fw.bin"};
    const ProgramResult sim = simulate(sim_dir.path(), words);
    const ProgramResult kernel = rehearse(kernel_dir.path(), words);
    EXPECT_EQ(sim.status, 1);
    EXPECT_EQ(kernel.status, 1);
    EXPECT_NE(sim.out.find("2 > Bus:0x03 Device:0x00 Function:0x01\n\nProcess Aborted, SPIROM not "
                           "found (-8)\n\n3 > Bus:0x04"),
              std::string::npos)
        << sim.out;
    EXPECT_NE(sim.out.find("Verify Section 2  OK\n\nUpdate Finished!!!\n"), std::string::npos)
        << sim.out;
    std::vector<std::string> refusals;
    EXPECT_EQ(without_refusals(kernel.out, refusals), sim.out);
    EXPECT_EQ(refusals,
              (std::vector<std::string>{
                  REMOVED, "PCI configuration read of 0000:03:00.1 refused: No such device"}));
    EXPECT_EQ(folder_files(kernel_dir.path()), folder_files(sim_dir.path()));
    EXPECT_FALSE(fs::exists(sim_dir.path() / "f1.bin"));  // never written
}

INSTANTIATE_TEST_SUITE_P(Kernel, Rehearsal, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// Whether some process holds a flock on the run lock, from /proc/locks (a
// test that took the lock itself to find out could refuse the run it watches).
bool run_lock_held() {
    struct stat st {};
    if (stat("/run/korvfw.lock", &st) != 0) {
        return false;
    }
    char inode[64];
    std::snprintf(inode, sizeof inode, ":%llu ", static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Two rehearsals on one machine: the second starts while the first's korvfw
// holds the run lock. It is refused, and its folder is left as it was.
TEST(RehearsalLock, TheSecondRunIsRefusedAndChangesNothing) {
    TempDir first;
    TempDir second;
    TempDir alone;
    // The first stalls, so it holds the lock through a 3 s time-out.
    make_bench(first.path(), "\"stall_after_commands\": 12");
    make_bench(second.path(), "");
    copy_folder(first.path(), alone.path());
    const auto second_before = folder_files(second.path());

    auto running = std::async(std::launch::async, [&] {
        return rehearse(first.path(), {"machine.json", "/U", "fw.bin"});
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!run_lock_held() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(run_lock_held());
    const ProgramResult refused = rehearse(second.path(), {"machine.json", "/U", "fw.bin"});
    const ProgramResult done = running.get();

    EXPECT_EQ(refused.out, "\nAnother korvfw run is in progress; try again when it has finished\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(folder_files(second.path()), second_before);
    // The first ran as if alone.
    const ProgramResult sim = simulate(alone.path(), {"machine.json", "/U", "fw.bin"});
    EXPECT_EQ(done.out, sim.out);
    EXPECT_EQ(done.status, sim.status);
    EXPECT_EQ(folder_files(first.path()), folder_files(alone.path()));
}

// `korvfw /U fw.bin >&-` (a cron job, a daemon that closed its descriptors):
// standard output is /dev/null for the whole run, never the first file korvfw
// opens, the run lock. The lock file is untouched and the folder is left as a
// run whose output was read leaves it.
TEST(RehearsalClosedOutput, TheRunLockNeverReceivesTheOutput) {
    TempDir closed;
    TempDir read;
    make_bench(closed.path(), "");
    make_bench(read.path(), "");
    const char* lock = "/run/korvfw.lock";
    const std::uintmax_t lock_size = fs::exists(lock) ? fs::file_size(lock) : 0;
    const ProgramResult r = run_program(
        "/bin/sh",
        {"-c", "\"$0\" machine.json /U fw.bin >&-; echo \"exit status $?\"", KORVFW_REHEARSE_PATH},
        closed.path());
    const ProgramResult sim = simulate(read.path(), {"machine.json", "/U", "fw.bin"});
    EXPECT_EQ(r.out, "exit status " + std::to_string(sim.status) + "\n");
    EXPECT_EQ(r.err, sim.err);  // the notes on its korvfw.cfg
    EXPECT_EQ(fs::file_size(lock), lock_size);
    EXPECT_EQ(folder_files(closed.path()), folder_files(read.path()));
}

// korvfw-pcifs ended by SIGTERM instead of an unmount still writes the
// machine back, and unmounts.
TEST(Pcifs, WritesTheMachineBackOnSigterm) {
    TempDir kernel_dir;
    TempDir sim_dir;
    make_bench(kernel_dir.path(), "");
    copy_folder(kernel_dir.path(), sim_dir.path());
    const std::string build = KORVFW_BUILD_DIR;
    // korvfw runs only once the mount point is seen to be korvfw-pcifs.
    const std::string script =
        "mounted() { grep -q ' /sys/bus/pci .* fuse.korvfw-pcifs ' /proc/self/mountinfo &&\n"
        "  [ \"$(stat -f -c %t /sys/bus/pci)\" = 65735546 ]; }\n"
        "'" +
        build +
        "/korvfw-pcifs' machine.json /sys/bus/pci & p=$!\n"
        "for i in $(seq 500); do mounted && break; sleep 0.01; done\n"
        "mounted || { kill $p; exit 3; }\n"
        "'" +
        build +
        "/korvfw' /U fw.bin; s=$?\n"
        "kill -TERM $p; wait $p || exit 4\n"
        "mounted && exit 5\n"
        "exit $s\n";
    const ProgramResult kernel = run_program(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script},
        kernel_dir.path());
    const ProgramResult sim = simulate(sim_dir.path(), {"machine.json", "/U", "fw.bin"});
    EXPECT_EQ(kernel.err, sim.err);
    EXPECT_EQ(kernel.status, sim.status);
    EXPECT_EQ(kernel.out, sim.out);
    EXPECT_EQ(folder_files(kernel_dir.path()), folder_files(sim_dir.path()));
}

// korvfw-pcifs guards the files of the run as korvfw-sim does: a flash_file
// that would overwrite the machine file or the tool's korvfw.cfg is refused
// before anything is mounted.
TEST(Pcifs, RefusesAFlashFileThatIsAnotherFileOfTheRun) {
    for (const std::string name : {"machine.json", "korvfw.cfg"}) {
        TempDir dir;
        write_file(dir.path() / "machine.json",
                   R"({"controllers": [{"bus": 3, "device": 0, "function": 0,
                       "vendor_id": "0x4D6A", "device_id": "0x3960",
                       "flash_part": "MX25L1021E", "flash_file": ")" +
                       name + "\"}]}");
        const std::string before = read_file(dir.path() / "machine.json");
        const ProgramResult r = run_program(std::string(KORVFW_BUILD_DIR) + "/korvfw-pcifs",
                                            {"machine.json", "mnt"}, dir.path());
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_NE(r.err.find("korvfw-pcifs: machine.json: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(name == "machine.json" ? "is the machine file" : "korvfw.cfg"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(dir.path() / "machine.json"), before);
        EXPECT_FALSE(fs::exists(dir.path() / "mnt"));
    }
}

// What the rehearsal needs; empty when all is there.
std::string missing_prerequisite() {
    if (geteuid() != 0) {
        return "not root";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        return "no /dev/fuse";
    }
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0) {
        return "cannot make a private mount namespace (unshare --mount)";
    }
    return {};
}

}  // namespace
}  // namespace korvfw

int main(int argc, char** argv) {
    return korvfw::test::skippable_main(
        argc, argv, "the rehearsal needs root, /dev/fuse and unshare", korvfw::missing_prerequisite,
        KORVFW_BUILD_DIR, [] {
            // korvfw takes the machine's one run lock: rehearsals of other build
            // folders on this machine wait here rather than being refused.
            const int lock =
                open("/run/korvfw-rehearse-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock >= 0) {
                flock(lock, LOCK_EX);
            }
        });
}
