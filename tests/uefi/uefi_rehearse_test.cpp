// SPDX-License-Identifier: Apache-2.0
// korvfw.efi at the UEFI shell (scripts/rehearse --uefi): OVMF in a QEMU
// guest runs it from a FAT drive with its output redirected to files, its
// configuration accesses going through the in and out instructions and the
// chipset to korvfw-qemu-server's controllers. Compared with korvfw-sim on a
// copy of the same folder: standard output and error, each line end of the
// shell's files being CR LF where korvfw-sim has LF (docs/uefi.md), the exit
// status and every file left behind.
//
// One boot per case, each case its own test process. Without QEMU, its proxy
// device, OVMF, mtools, dosfstools or korvfw.efi (built only with gnu-efi) the
// process prints why and exits 77 (skipped).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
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

// A function on bus 0, and a two-function device behind the bridges to bus 2.
void make_multifunction(const fs::path& dir, const std::string&) {
    test::make_multifunction_machine(dir);
}

// The bench with an image that is no image.
void make_bench_bad_image(const fs::path& dir, const std::string& faults) {
    make_bench(dir, faults);
    write_file(dir / "fw.bin", std::string(4096, '\x5A'));
}

// A machine without controllers.
void make_empty(const fs::path& dir, const std::string&) {
    write_file(dir / "machine.json", "{\"controllers\": []}\n");
}

struct Case {
    const char* name;
    void (*make)(const fs::path& dir, const std::string& faults);
    std::vector<std::string> words;  // after the machine file
    std::string faults;              // of the first controller
    bool stats = false;              // --stats: its lines on standard error
};

const Case CASES[] = {
    {"Display", make_bench, {"/D"}, ""},
    {"Verify", make_bench, {"/C"}, ""},
    {"Check", make_bench, {"/T"}, ""},
    {"VerboseDisplay", make_bench, {"/V", "/D"}, ""},
    {"UpdateProtected", make_bench, {"/U", "fw.bin"}, "", true},
    {"BridgeAndMultiFunction", make_multifunction, {"/D"}, ""},
    {"UpdateVanish", make_bench, {"/U", "fw.bin"}, "\"vanish_after_commands\": 12"},
    {"ImageRefused", make_bench_bad_image, {"/U", "fw.bin"}, ""},
    {"NoController", make_empty, {"/D"}, ""},
};

// The shell's file as korvfw-sim would have written it: each CR LF as LF.
// Every LF of the file must have its CR.
std::string lf_lines(const std::string& shell_file) {
    std::string text;
    for (std::size_t i = 0; i < shell_file.size(); ++i) {
        if (shell_file[i] == '\r' && i + 1 < shell_file.size() && shell_file[i + 1] == '\n') {
            continue;
        }
        if (shell_file[i] == '\n') {
            EXPECT_TRUE(i > 0 && shell_file[i - 1] == '\r') << "a bare LF at " << i;
        }
        text += shell_file[i];
    }
    return text;
}

class UefiRehearsal : public ::testing::TestWithParam<Case> {};

TEST_P(UefiRehearsal, GivesWhatTheSimulatorGives) {
    const Case& c = GetParam();
    TempDir sim_dir;
    TempDir guest_dir;
    c.make(sim_dir.path(), c.faults);
    copy_folder(sim_dir.path(), guest_dir.path());

    std::vector<std::string> words{"machine.json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ProgramResult sim = run_program(KORVFW_SIM_PATH, words, sim_dir.path());
    std::vector<std::string> script_words{"--uefi"};
    if (c.stats) {
        script_words.push_back("--stats");
    }
    script_words.insert(script_words.end(), words.begin(), words.end());
    const ProgramResult guest = run_program(KORVFW_REHEARSE_PATH, script_words, guest_dir.path());

    EXPECT_EQ(lf_lines(guest.out), sim.out);
    // The statistic lines, from the host, end in LF alone.
    const std::size_t stats_at = c.stats ? guest.err.find("port_operations: ") : guest.err.size();
    ASSERT_NE(stats_at, std::string::npos) << guest.err;
    // The guest's bus holds the firmware machine's own functions too, which a
    // scan that finds no controller counts.
    const std::regex answered("among the [0-9]+ PCI functions? found");
    const std::string sim_err = std::regex_replace(sim.err, answered, "among the N found");
    const std::string err =
        std::regex_replace(lf_lines(guest.err.substr(0, stats_at)) + guest.err.substr(stats_at),
                           answered, "among the N found");
    ASSERT_EQ(err.substr(0, sim_err.size()), sim_err);
    if (c.stats) {
        // The firmware's USB driver was stopped for the update: no flash
        // write while the controller ran, no activation under a driver.
        const std::regex lines(
            "port_operations: n/a\nconfig_accesses: [1-9][0-9]*\nmailbox_commands: [0-9]+\n"
            "simulated_ms: [0-9]+\nhost_cpu_ms: [0-9.]+\noverhead: [0-9.]+\n"
            "config_access_us: [0-9.]+\n"
            "activations_under_driver: 0\nflash_writes_while_running: 0\n");
        EXPECT_TRUE(std::regex_match(err.substr(sim_err.size()), lines)) << guest.err;
    } else {
        EXPECT_EQ(err.substr(sim_err.size()), "");
    }
    EXPECT_EQ(guest.status, sim.status);
    EXPECT_EQ(folder_files(guest_dir.path()), folder_files(sim_dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Kernel, UefiRehearsal, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// A prerequisite that is missing is named in one line, exit status 2, and
// nothing in the folder changes.
TEST(UefiRehearsalPrerequisites, NamedInOneLine) {
    TempDir empty_build;
    struct Row {
        const char* variable;
        std::string value;
        std::string line;
    };
    const Row rows[] = {
        {"KORVFW_OVMF_CODE", "/nonexistent/OVMF_CODE.fd",
         "rehearse: needs OVMF: /nonexistent/OVMF_CODE.fd is not installed (ovmf)\n"},
        {"KORVFW_BUILD_DIR", empty_build.path().string(),
         "rehearse: " + (empty_build.path() / "korvfw.efi").string() +
             " is not built (cmake --build build; korvfw.efi needs gnu-efi)\n"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        make_bench(dir.path(), "");
        const auto before = folder_files(dir.path());
        const char* saved = std::getenv(row.variable);
        const std::string saved_value = saved != nullptr ? saved : "";
        setenv(row.variable, row.value.c_str(), 1);
        const ProgramResult r =
            run_program(KORVFW_REHEARSE_PATH, {"--uefi", "machine.json", "/D"}, dir.path());
        if (saved != nullptr) {
            setenv(row.variable, saved_value.c_str(), 1);
        } else {
            unsetenv(row.variable);
        }
        EXPECT_EQ(r.status, 2) << row.variable;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.line);
        EXPECT_EQ(folder_files(dir.path()), before);
    }
}

// What the rehearsal needs; empty when all is there.
std::string missing_prerequisite() {
    if (!fs::exists(KORVFW_EFI_PATH)) {
        return "korvfw.efi is not built (gnu-efi is not installed)";
    }
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
        return "qemu-system-x86_64 is not installed";
    }
    if (std::system("qemu-system-x86_64 -device help 2>/dev/null | "
                    "grep -q '\"x-pci-proxy-dev\"'") != 0) {
        return "this QEMU has no x-pci-proxy-dev";
    }
    if (!fs::exists("/usr/share/OVMF/OVMF_CODE_4M.fd")) {
        return "OVMF is not installed (ovmf)";
    }
    if (std::system("command -v mcopy >/dev/null 2>&1 && command -v mkfs.fat >/dev/null 2>&1") !=
        0) {
        return "mtools or dosfstools is not installed";
    }
    return {};
}

}  // namespace
}  // namespace korvfw

int main(int argc, char** argv) {
    return korvfw::test::skippable_main(argc, argv, "the UEFI rehearsal cannot run here",
                                        korvfw::missing_prerequisite, KORVFW_BUILD_DIR);
}
