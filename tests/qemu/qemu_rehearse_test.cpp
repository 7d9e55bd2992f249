// SPDX-License-Identifier: Apache-2.0
// The rehearsal inside a QEMU guest (scripts/rehearse --qemu): the static
// korvfw in a guest of Debian's kernel, its configuration accesses going
// through the guest kernel and the i440FX chipset (Q35 for two cases) to korvfw-qemu-server's
// controllers, compared with korvfw-sim on a copy of the same folder:
// standard output, exit status and every file left behind. A hot-unplug
// goes through the guest's ACPI hot-plug, which korvfw-sim has no kernel
// for: there the first controller's block ends with an abort line, a refusal
// line of the kernel may stand before it, and the rest is the same.
//
// One boot per case, each case its own test process. Without QEMU, its proxy
// device, a Debian kernel or a static busybox the process prints why and
// exits 77 (skipped); CI fails on any skipped kernel test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "support/rehearsal_bench.h"
#include "support/run_program.h"
#include "support/samples.h"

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

// The bench with the first controller bound to pci-stub.
void make_bench_stub(const fs::path& dir, const std::string& faults) {
    make_bench(dir, faults);
    std::string machine = read_file(dir / "machine.json");
    const std::string at = "\"flash_file\": \"flash-3.bin\"";
    machine.replace(machine.find(at), at.size(), at + ", \"driver\": \"pci-stub\"");
    write_file(dir / "machine.json", machine);
}

// A function on bus 0, and a two-function device behind the bridges to bus 2.
void make_multifunction(const fs::path& dir, const std::string&) {
    test::make_multifunction_machine(dir);
}

struct Case {
    const char* name;
    void (*make)(const fs::path& dir, const std::string& faults);
    std::vector<std::string> words;  // after the machine file
    bool raw_ports;
    std::string faults;  // of the first controller
    bool unplugged;      // the first controller is hot-unplugged during the run
    // pci-stub's claims of the first controller: bound before the run, then
    // again when korvfw gives it back after its update (0: not bound).
    int stub_claims = 0;
    const char* chipset = "pc";  // KORVFW_QEMU_MACHINE
    bool stats = false;          // --stats: its lines on standard error
};

const Case CASES[] = {
    {"UpdateProtected", make_bench, {"/U", "fw.bin"}, false, "", false},
    {"UpdateProtectedRawPorts", make_bench, {"/U", "fw.bin"}, true, "", false},
    {"Verify", make_bench, {"/C"}, false, "", false},
    {"Display", make_bench, {"/D"}, false, "", false},
    {"DisplayRawPorts", make_bench, {"/D"}, true, "", false},
    {"Check", make_bench, {"/T"}, false, "", false},
    {"BridgeAndMultiFunction", make_multifunction, {"/D"}, false, "", false},
    {"UpdateVanish", make_bench, {"/U", "fw.bin"}, false, "\"vanish_after_commands\": 12", false},
    {"UpdateHotUnplug",
     make_bench,
     {"/U", "fw.bin"},
     false,
     "\"removed_after_commands\": 12",
     true},
    {"UpdateUnderPciStub", make_bench_stub, {"/U", "fw.bin"}, false, "", false, 2},
    {"UpdateProtectedQ35", make_bench, {"/U", "fw.bin"}, false, "", false, 0, "q35"},
    {"DisplayQ35", make_bench, {"/D"}, false, "", false, 0, "q35", true},
};

// The first controller's block, and everything from the second on.
void split_blocks(const std::string& out, std::string& first, std::string& rest) {
    const std::size_t start = out.find("1 > Bus:");
    const std::size_t end = out.find("2 > Bus:");
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(end, std::string::npos) << out;
    first = out.substr(start, end - start);
    rest = out.substr(end);
}

class QemuRehearsal : public ::testing::TestWithParam<Case> {};

TEST_P(QemuRehearsal, GivesWhatTheSimulatorGives) {
    const Case& c = GetParam();
    TempDir sim_dir;
    TempDir guest_dir;
    TempDir report_dir;
    c.make(sim_dir.path(), c.faults);
    copy_folder(sim_dir.path(), guest_dir.path());

    std::vector<std::string> words{"machine.json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ProgramResult sim = run_program(KORVFW_SIM_PATH, words, sim_dir.path());
    std::vector<std::string> script_words{"--qemu"};
    if (c.raw_ports) {
        script_words.push_back("--raw-ports");
    }
    if (c.stats) {
        script_words.push_back("--stats");
    }
    script_words.insert(script_words.end(), words.begin(), words.end());
    const fs::path report = report_dir.path() / "report";
    setenv("KORVFW_QEMU_REPORT", report.c_str(), 1);
    setenv("KORVFW_QEMU_MACHINE", c.chipset, 1);
    const ProgramResult guest = run_program(KORVFW_REHEARSE_PATH, script_words, guest_dir.path());
    unsetenv("KORVFW_QEMU_REPORT");
    unsetenv("KORVFW_QEMU_MACHINE");

    // korvfw's own notes (the settings file's slips) come first, as under korvfw-sim.
    ASSERT_EQ(guest.err.substr(0, sim.err.size()), sim.err);
    const std::string after_notes = guest.err.substr(sim.err.size());
    if (c.stats) {
        // korvfw-sim's lines, then the time per access the guest saw.
        const std::regex lines(
            "port_operations: n/a\nconfig_accesses: [1-9][0-9]*\nmailbox_commands: 4\n"
            "simulated_ms: [0-9]+\nhost_cpu_ms: [0-9.]+\noverhead: [0-9.]+\n"
            "config_access_us: [0-9.]+\n"
            "activations_under_driver: 0\nflash_writes_while_running: 0\n");
        EXPECT_TRUE(std::regex_match(after_notes, lines)) << guest.err;
    } else {
        EXPECT_EQ(after_notes, "");
    }
    EXPECT_EQ(guest.status, sim.status);
    if (!c.unplugged) {
        EXPECT_EQ(guest.out, sim.out);
    } else {
        std::string guest_first, guest_rest, sim_first, sim_rest;
        split_blocks(guest.out, guest_first, guest_rest);
        split_blocks(sim.out, sim_first, sim_rest);
        EXPECT_EQ(guest_rest, sim_rest);
        // The block ends with an abort line, never a success.
        const std::size_t abort = guest_first.rfind("\nProcess Aborted, ");
        ASSERT_NE(abort, std::string::npos) << guest_first;
        EXPECT_EQ(guest_first.find('\n', abort + 1), guest_first.size() - 2) << guest_first;
        // The guest's kernel took the function out of its tree.
        const std::string lines = read_file(report);
        const std::size_t functions = lines.find("functions ");
        ASSERT_NE(functions, std::string::npos) << lines;
        const std::string listed = lines.substr(functions, lines.find('\n', functions) - functions);
        EXPECT_EQ(listed.find("0000:03:00.0"), std::string::npos) << listed;
        EXPECT_NE(listed.find("0000:04:00.0"), std::string::npos) << listed;
    }
    if (c.stub_claims > 0) {
        // Detached for the update and bound again; the machine file still
        // names pci-stub, as the guest shows it bound at the end.
        const std::string lines = read_file(report);
        EXPECT_NE(lines.find("driver 0000:03:00.0 pci-stub\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("stub_claims 0000:03:00.0 " + std::to_string(c.stub_claims) + "\n"),
                  std::string::npos)
            << lines;
        EXPECT_NE(read_file(guest_dir.path() / "machine.json").find("\"driver\": \"pci-stub\""),
                  std::string::npos);
    }
    EXPECT_EQ(folder_files(guest_dir.path()), folder_files(sim_dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Kernel, QemuRehearsal, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// The bench with both controllers bound to the kernel's USB 3 host driver,
// neither write-protected.
void make_bench_xhci(const fs::path& dir, const std::string& faults) {
    make_bench(dir, faults);
    std::string machine = read_file(dir / "machine.json");
    const std::string first = "\"flash_file\": \"flash-3.bin\"";
    machine.replace(machine.find(first), first.size(), first + ", \"driver\": \"xhci_hcd\"");
    const std::string protect = "\"faults\": {\"write_protected\": true}";
    machine.replace(machine.find(protect), protect.size(), "\"driver\": \"xhci_hcd\"");
    write_file(dir / "machine.json", machine);
}

std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The value of a report line "KEY REST" (without the key), or empty.
std::string report_value(const std::string& lines, const std::string& key) {
    const std::size_t at = lines.find(key + " ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + key.size() + 1;
    return lines.substr(from, lines.find('\n', from) - from);
}

struct XhciCase {
    const char* name;
    std::vector<std::string> words;
    std::string faults;  // of the first controller
};

const XhciCase XHCI_CASES[] = {
    {"Update", {"/U", "fw.bin"}, ""},
    {"UpdateNotReadyAfterActivation", {"/U", "fw.bin"}, "\"not_ready_after_activation\": true"},
    {"Verify", {"/C"}, ""},
    {"Display", {"/D"}, ""},
    {"Check", {"/T"}, ""},
};

class XhciRehearsal : public ::testing::TestWithParam<XhciCase> {};

// With the real xhci_hcd bound to both controllers: korvfw's output, status
// and files are korvfw-sim's; afterwards both are bound again with their two
// root hubs each (USB 2 and USB 3), no activation restarted a controller
// under the driver and no flash was written while it ran, and the driver
// logged no error. A controller that stays not ready after its activation is
// refused by the driver: korvfw says how to bind it by hand, its update's
// result stands, the other is updated and bound again.
TEST_P(XhciRehearsal, DetachesTheRealDriverAndGetsItBack) {
    const XhciCase& c = GetParam();
    const bool refused = !c.faults.empty();
    TempDir sim_dir;
    TempDir guest_dir;
    TempDir report_dir;
    make_bench_xhci(sim_dir.path(), c.faults);
    copy_folder(sim_dir.path(), guest_dir.path());
    std::vector<std::string> words{"machine.json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ProgramResult sim = run_program(KORVFW_SIM_PATH, words, sim_dir.path());
    words.insert(words.begin(), {"--qemu", "--stats"});
    const fs::path report = report_dir.path() / "report";
    setenv("KORVFW_QEMU_REPORT", report.c_str(), 1);
    const ProgramResult guest = run_program(KORVFW_REHEARSE_PATH, words, guest_dir.path());
    unsetenv("KORVFW_QEMU_REPORT");
    const std::string lines = read_file(report);

    EXPECT_EQ(guest.status, sim.status);
    EXPECT_NE(guest.err.find("\nactivations_under_driver: 0\nflash_writes_while_running: 0\n"),
              std::string::npos)
        << guest.err;
    const std::string bind_line =
        "Cannot attach driver xhci_hcd to 0000:03:00.0 again: Connection timed out; bind it by "
        "hand with: echo 0000:03:00.0 > /sys/bus/pci/drivers/xhci_hcd/bind\n";
    std::string expected = sim.out;
    if (refused) {
        const std::size_t second = expected.find("\n2 > Bus:");
        ASSERT_NE(second, std::string::npos) << expected;
        expected.insert(second, bind_line);
    }
    EXPECT_EQ(guest.out, expected);

    for (const char* function : {"0000:03:00.0", "0000:04:00.0"}) {
        const bool back = !(refused && std::string(function) == "0000:03:00.0");
        EXPECT_EQ(report_value(lines, "driver " + std::string(function)), back ? "xhci_hcd" : "")
            << lines;
        EXPECT_EQ(report_value(lines, "roothubs " + std::string(function)), back ? "2" : "0")
            << lines;
    }
    const std::string log = unhex(report_value(lines, "kernel_log"));
    const std::regex error("error|fail|not responding|can't|WARN|BUG", std::regex::icase);
    std::string errors;
    std::istringstream log_lines(log);
    for (std::string line; std::getline(log_lines, line);) {
        if (std::regex_search(line, error)) {
            errors += line + "\n";
        }
    }
    if (refused) {
        EXPECT_NE(errors.find("0000:03:00.0"), std::string::npos) << log;
        EXPECT_EQ(errors.find("0000:04:00.0"), std::string::npos) << errors;
        // Everything but the lost binding is korvfw-sim's.
        auto guest_files = folder_files(guest_dir.path());
        auto sim_files = folder_files(sim_dir.path());
        auto drivers = [](const std::string& text) {
            const std::string key = "\"driver\": \"xhci_hcd\"";
            int count = 0;
            for (std::size_t at = text.find(key); at != std::string::npos;
                 at = text.find(key, at + 1)) {
                ++count;
            }
            return count;
        };
        EXPECT_EQ(drivers(sim_files["machine.json"]), 2);
        EXPECT_EQ(drivers(guest_files["machine.json"]), 1) << guest_files["machine.json"];
        guest_files.erase("machine.json");
        sim_files.erase("machine.json");
        EXPECT_EQ(guest_files, sim_files);
    } else {
        EXPECT_EQ(errors, "") << log;
        EXPECT_EQ(folder_files(guest_dir.path()), folder_files(sim_dir.path()));
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, XhciRehearsal, ::testing::ValuesIn(XHCI_CASES),
                         [](const ::testing::TestParamInfo<XhciCase>& info) {
                             return std::string(info.param.name);
                         });

// A layout no PCI topology holds is refused in one line naming the function,
// before QEMU starts.
TEST(QemuRehearsalLayout, RefusesAFunctionWhereTheChipsetIs) {
    TempDir dir;
    write_file(dir.path() / "machine.json",
               R"({"controllers": [{"bus": 0, "device": 1, "function": 0,
                   "vendor_id": "0x4D6A", "device_id": "0x3961"}]})");
    const ProgramResult r =
        run_program(KORVFW_REHEARSE_PATH, {"--qemu", "machine.json", "/D"}, dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "rehearse: machine.json: 0000:00:01.0: device 1 of bus 0 is the chipset's; no "
              "function can be put there\n");
    EXPECT_EQ(r.status, 2);
}

// Without QEMU, without a kernel, or with a QEMU that has no proxy device,
// the script says which in one line and exits 2; nothing is run or written.
TEST(QemuRehearsalPrerequisites, EachMissingOneIsNamedInOneLine) {
    TempDir tools;
    // A PATH with what the script needs before QEMU, and a QEMU without the device.
    for (const char* program : {"bash", "dirname", "grep", "ls", "head", "basename", "cat"}) {
        const std::string found = "/usr/bin/" + std::string(program);
        fs::create_symlink(fs::exists(found) ? found : "/bin/" + std::string(program),
                           tools.path() / program);
    }
    TempDir no_proxy;
    write_file(no_proxy.path() / "qemu-system-x86_64", "#!/bin/sh\necho 'name \"e1000\"'\n");
    fs::permissions(no_proxy.path() / "qemu-system-x86_64", fs::perms::owner_all);
    TempDir empty_cache;
    struct Row {
        std::string path;
        const char* kernel_cache;  // nullptr: the default
        std::string line;
    };
    const Row rows[] = {
        {tools.path().string(), nullptr,
         "rehearse: needs QEMU: qemu-system-x86_64 is not installed (qemu-system-x86)\n"},
        {no_proxy.path().string() + ":" + tools.path().string(), nullptr,
         "rehearse: this QEMU has no proxy PCI device (x-pci-proxy-dev): QEMU 7.2 or later "
         "built with multi-process support\n"},
        {getenv("PATH"), empty_cache.path().c_str(), "rehearse: no kernel: no Debian kernel in "},
    };
    const std::string saved_path = getenv("PATH");
    for (const Row& row : rows) {
        TempDir dir;
        make_bench(dir.path(), "");
        const auto before = folder_files(dir.path());
        setenv("PATH", row.path.c_str(), 1);
        if (row.kernel_cache != nullptr) {
            setenv("KORVFW_KERNEL_CACHE", row.kernel_cache, 1);
        }
        const ProgramResult r =
            run_program(KORVFW_REHEARSE_PATH, {"--qemu", "machine.json", "/D"}, dir.path());
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("KORVFW_KERNEL_CACHE");
        EXPECT_EQ(r.status, 2) << row.line;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(row.line, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(folder_files(dir.path()), before);
    }
}

// What the rehearsal needs; empty when all is there.
std::string missing_prerequisite() {
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
        return "qemu-system-x86_64 is not installed";
    }
    if (std::system("qemu-system-x86_64 -device help 2>/dev/null | "
                    "grep -q '\"x-pci-proxy-dev\"'") != 0) {
        return "this QEMU has no x-pci-proxy-dev";
    }
    if (std::system("'" KORVFW_SOURCE_DIR "/scripts/kernel-image' --cached >/dev/null 2>&1") != 0) {
        return "no Debian kernel (scripts/kernel-image)";
    }
    if (std::system("busybox true >/dev/null 2>&1 && ! ldd \"$(command -v busybox)\" "
                    ">/dev/null 2>&1") != 0) {
        return "no static busybox (busybox-static)";
    }
    return {};
}

}  // namespace
}  // namespace korvfw

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        const std::string missing = korvfw::missing_prerequisite();
        if (!missing.empty()) {
            std::printf("skipped: the QEMU rehearsal cannot run here: %s\n", missing.c_str());
            return 77;
        }
        setenv("KORVFW_BUILD_DIR", KORVFW_BUILD_DIR, 1);
    }
    return RUN_ALL_TESTS();
}
