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
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "support/rehearsal_bench.h"
#include "support/run_program.h"
#include "support/samples.h"
#include "support/skippable_main.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using test::child_named;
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
    // Each run's record, outside the folders that are compared.
    const fs::path sim_record = report_dir.path() / "sim.json";
    const fs::path guest_record = report_dir.path() / "guest.json";
    setenv("KORVFW_REPORT", sim_record.c_str(), 1);
    const ProgramResult sim = run_program(KORVFW_SIM_PATH, words, sim_dir.path());
    setenv("KORVFW_REPORT", guest_record.c_str(), 1);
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
    unsetenv("KORVFW_REPORT");

    // The guest's korvfw handed its record back: the simulator's, but for the
    // program's name and the times.
    if (!c.unplugged) {
        const std::regex own_lines("\n *\"(program|started|ended)\": [^\n]*");
        EXPECT_EQ(std::regex_replace(read_file(guest_record), own_lines, ""),
                  std::regex_replace(read_file(sim_record), own_lines, ""));
        EXPECT_NE(read_file(guest_record).find("\"program\": \"korvfw\","), std::string::npos);
    }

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

// --- Signals, kills and leftovers, through the real script ---

// Two controllers with 128 KiB parts holding the old image in both sections,
// paced so that each block takes seconds in the guest; korvfw.cfg sets the
// IDs that the update line shows and asks for one controller after the other.
void make_signal_bench(const fs::path& dir) {
    const std::string old_image = test::bench_image(test::BENCH_OLD_VERSION, 3);
    std::string flash(0x20000, '\xFF');
    flash.replace(0, old_image.size(), old_image);
    flash.replace(0x10000, old_image.size(), old_image);
    write_file(dir / "f3.bin", flash);
    write_file(dir / "f4.bin", flash);
    write_file(dir / "fw.bin", test::bench_image(test::BENCH_NEW_VERSION, 7));
    write_file(dir / "korvfw.cfg", "[Customer]\nSVID = 5E2B\nSSID = 7C30\nSEQUENTIAL = 1\n");
    std::string text = "{\"time_scale\": 10, \"controllers\": [";
    for (int bus : {3, 4}) {
        text += std::string(bus == 3 ? "" : ", ") + "{\"bus\": " + std::to_string(bus) +
                ", \"device\": 0, \"function\": 0, \"vendor_id\": \"0x5E2B\", \"device_id\": "
                "\"0x7C30\", \"running_version\": \"" +
                test::BENCH_OLD_VERSION +
                "\", \"flash_part\": \"MX25L1021E\", \"flash_file\": \"f" + std::to_string(bus) +
                ".bin\"}";
    }
    write_file(dir / "machine.json", text + "]}\n");
}

// The script started in a process group of its own, its outputs in files of
// `out_dir`, TMPDIR set to `tmp`.
class GuestRun {
  public:
    GuestRun(const fs::path& dir, const fs::path& tmp, const fs::path& out_dir,
             const std::vector<std::string>& words)
        : tmp_(tmp), out_dir_(out_dir) {
        std::vector<std::string> argv_words{KORVFW_REHEARSE_PATH, "--qemu"};
        argv_words.insert(argv_words.end(), words.begin(), words.end());
        const std::string tmpdir = "TMPDIR=" + tmp.string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            putenv(const_cast<char*>(tmpdir.c_str()));
            const int out = open((out_dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open((out_dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
                dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            std::vector<char*> argv;
            for (std::string& word : argv_words) {
                argv.push_back(word.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~GuestRun() {
        if (status < 0 && pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Waits until the guest is about to start korvfw; false after 200 s.
    bool wait_for_guest() const {
        for (int tries = 0; tries < 2000; ++tries) {
            for (const auto& entry : fs::directory_iterator(tmp_)) {
                if (fs::exists(entry.path() / "console") &&
                    read_file(entry.path() / "console").find("KORVFW-QEMU started") !=
                        std::string::npos) {
                    return true;
                }
            }
            usleep(100'000);
        }
        return false;
    }

    void finish() {
        int wait_status = 0;
        while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
        }
        status = test::exit_status(wait_status);
        out = read_file(out_dir_ / "out");
        err = read_file(out_dir_ / "err");
    }

    int status = -1;
    std::string out;
    std::string err;

  private:
    fs::path tmp_;
    fs::path out_dir_;
    pid_t pid_ = -1;
};

// Whether the process runs (it is there and not a zombie).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return static_cast<bool>(stat >> id >> comm >> state) && state != "Z";
}

// Ctrl-C reaches korvfw inside the guest as SIGINT: one controller after the
// other, the run stops after the controller in hand as korvfw-sim's does, the
// guest powers off, and only then does QEMU stop (its own process group keeps
// the terminal's signal from it). A comma in TMPDIR changes nothing.
TEST(QemuRehearsalSignals, CtrlCReachesKorvfwInTheGuest) {
    TempDir sim_dir;
    make_signal_bench(sim_dir.path());
    const ProgramResult sim =
        run_program(KORVFW_SIM_PATH, {"machine.json", "/U", "fw.bin"}, sim_dir.path());
    ASSERT_EQ(sim.status, 0) << sim.out;
    TempDir dir;
    TempDir tmp_root;
    TempDir outputs;
    make_signal_bench(dir.path());
    const std::string old_flash = read_file(dir.path() / "f4.bin");
    const fs::path tmp = tmp_root.path() / "scratch,with a comma";
    fs::create_directory(tmp);
    GuestRun run(dir.path(), tmp, outputs.path(), {"machine.json", "/U", "fw.bin"});
    ASSERT_TRUE(run.wait_for_guest());
    // At once: simulated time is paced from QEMU's start, so the boot's wall
    // time lets the first flash steps run without waiting, and a later signal
    // could find korvfw at its last controller already.
    kill(-run.pid(), SIGINT);
    run.finish();
    // korvfw decides: it stops before its first block, in the first block
    // before it touches the controller, or after the first controller; never
    // a whole run, never a half-written controller.
    const std::string first_block = sim.out.substr(0, sim.out.find("2 > Bus:"));
    const std::string after_first =
        first_block + "Process Interrupted, controllers not updated: 2\n";
    const std::string none_updated = "\nProcess Interrupted, controllers not updated: 1 2\n";
    const std::string start_line = "Start to update firmware...\n";
    const std::string before_first_touched =
        first_block.substr(0, first_block.find(start_line) + start_line.size()) + none_updated;
    EXPECT_TRUE(run.out == after_first || run.out == none_updated ||
                run.out == before_first_touched)
        << run.out;
    EXPECT_EQ(run.status, 1) << run.err;
    // A signal held during the first block is answered at once by its note.
    EXPECT_EQ(run.err, run.out == after_first
                           ? "korvfw: stop requested: the controller in hand is finished first, "
                             "then the run stops before the next controller\n"
                           : "");
    EXPECT_EQ(read_file(dir.path() / "f3.bin"),
              run.out == after_first ? read_file(sim_dir.path() / "f3.bin") : old_flash);
    EXPECT_EQ(read_file(dir.path() / "f4.bin"), old_flash);
    EXPECT_TRUE(fs::is_empty(tmp));
}

// kill -9 of the server stops QEMU with it; the script says what stopped and
// that nothing was written back. kill -9 of the script leaves its scratch
// folder to the server and QEMU, which finish the run; the next run removes it.
TEST(QemuRehearsalSignals, KillsSayWhatStoppedAndLeaveNothingBehind) {
    TempDir dir;
    TempDir tmp;
    TempDir outputs;
    make_signal_bench(dir.path());
    const auto before = folder_files(dir.path());
    {
        GuestRun run(dir.path(), tmp.path(), outputs.path(), {"machine.json", "/U", "fw.bin"});
        ASSERT_TRUE(run.wait_for_guest());
        const pid_t server = child_named(run.pid(), "korvfw-qemu-ser");
        ASSERT_NE(server, 0);
        kill(server, SIGKILL);
        run.finish();
        EXPECT_EQ(run.status, 128 + SIGKILL);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "rehearse: korvfw-qemu-server was killed (signal 9): the guest was stopped "
                  "with it and nothing was written back\n");
        EXPECT_EQ(folder_files(dir.path()), before);
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
    {
        GuestRun run(dir.path(), tmp.path(), outputs.path(), {"machine.json", "/D"});
        ASSERT_TRUE(run.wait_for_guest());
        const pid_t server = child_named(run.pid(), "korvfw-qemu-ser");
        ASSERT_NE(server, 0);
        kill(run.pid(), SIGKILL);
        run.finish();
        // The guest finishes without the script.
        for (int tries = 0; tries < 3000 && running(server); ++tries) {
            usleep(100'000);
        }
        EXPECT_FALSE(fs::is_empty(tmp.path()));
    }
    const ProgramResult next = run_program(
        "/usr/bin/env",
        {"TMPDIR=" + tmp.path().string(), KORVFW_REHEARSE_PATH, "--qemu", "missing.json", "/D"},
        dir.path());
    EXPECT_EQ(next.err, "rehearse: missing.json: no such machine file\n");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A write-back that fails (a read-only folder) is said on standard error, by
// the program that writes, and the exit status is 2.
TEST(QemuRehearsalWriteBack, AFailureIsSaidOnStandardError) {
    TempDir sim_dir;
    make_signal_bench(sim_dir.path());
    write_file(sim_dir.path() / "korvfw.cfg", "[Customer]\nSVID = 5E2B\nSSID = 7C30\n");
    write_file(sim_dir.path() / "machine.json",
               std::regex_replace(read_file(sim_dir.path() / "machine.json"),
                                  std::regex("\"time_scale\": 10"), "\"time_scale\": 0.05"));
    TempDir dir;
    copy_folder(sim_dir.path(), dir.path());
    const auto before = folder_files(dir.path());
    const ProgramResult sim =
        run_program(KORVFW_SIM_PATH, {"machine.json", "/U", "fw.bin"}, sim_dir.path());
    // The folder read-only in a mount namespace of the run's own.
    const ProgramResult r =
        run_program("/usr/bin/unshare",
                    {"--mount", "--propagation", "private", "/bin/bash", "-c",
                     "mount --bind . . && mount -o remount,bind,ro . && cd . && exec \"$0\" --qemu "
                     "machine.json /U fw.bin",
                     KORVFW_REHEARSE_PATH},
                    dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, sim.out);
    EXPECT_EQ(r.err,
              "korvfw-qemu-server: ./f3.bin: cannot write: Read-only file system\n"
              "korvfw-qemu-server: ./f4.bin: cannot write: Read-only file system\n");
    EXPECT_EQ(folder_files(dir.path()), before);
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
    // The script removes the scratch folders that killed runs left in its
    // TMPDIR; each test process has a TMPDIR of its own, so that guests
    // started side by side never find each other's folder half set up.
    const korvfw::test::TempDir scratch;
    setenv("TMPDIR", scratch.path().c_str(), 1);
    return korvfw::test::skippable_main(argc, argv, "the QEMU rehearsal cannot run here",
                                        korvfw::missing_prerequisite, KORVFW_BUILD_DIR);
}
