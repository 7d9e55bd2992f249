// SPDX-License-Identifier: Apache-2.0
// The kernel's driver through the rehearsal: korvfw-pcifs serves the
// controllers bound to a driver, and korvfw detaches it for each update and
// binds it again afterwards, never activating under it. Reading operations
// leave the binding alone. The folder is compared with korvfw-sim's, which
// keeps every binding as the machine file gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "image_builder.h"
#include "support/rehearsal_bench.h"
#include "support/run_program.h"
#include "support/samples.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

// Two controllers bound to xhci_hcd with the old image in flash; `faults`
// go to both.
void make_bound_bench(const fs::path& dir, const std::string& first_faults,
                      const std::string& second_faults = "") {
    write_file(dir / "fw.bin", test::bench_image("120516_00_01_04", 7));
    write_file(dir / "flash-3.bin", test::bench_image("120516_00_01_03", 3));
    write_file(dir / "flash-4.bin", test::bench_image("120516_00_01_03", 4));
    write_file(dir / "korvfw.cfg", test::WORKED_EXAMPLE_CFG);
    auto faults = [](const std::string& f) {
        return f.empty() ? std::string() : ", \"faults\": {" + f + "}";
    };
    write_file(dir / "machine.json",
               "{\"time_scale\": 0.05, \"controllers\": [\n"
               "  {\"bus\": 3, \"device\": 0, \"function\": 0, \"vendor_id\": \"0x5E2B\",\n"
               "   \"device_id\": \"0x7C30\", \"flash_part\": \"MX25L5121E\",\n"
               "   \"flash_file\": \"flash-3.bin\", \"driver\": \"xhci_hcd\"" +
                   faults(first_faults) +
                   "},\n"
                   "  {\"bus\": 4, \"device\": 0, \"function\": 0, \"vendor_id\": \"0x4D6A\",\n"
                   "   \"device_id\": \"0x3962\", \"flash_part\": \"M25P05A\",\n"
                   "   \"flash_file\": \"flash-4.bin\", \"driver\": \"xhci_hcd\"" +
                   faults(second_faults) + "}\n]}\n");
}

std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
}

struct Pair {
    TempDir sim_dir;
    TempDir kernel_dir;
    ProgramResult sim;
    ProgramResult kernel;
};

// The same folder run by korvfw-sim and by the rehearsal (with --stats).
void run_both(Pair& p, const std::string& first_faults, const std::string& second_faults,
              const std::vector<std::string>& words) {
    make_bound_bench(p.sim_dir.path(), first_faults, second_faults);
    make_bound_bench(p.kernel_dir.path(), first_faults, second_faults);
    std::vector<std::string> args{"machine.json"};
    args.insert(args.end(), words.begin(), words.end());
    p.sim = run_program(KORVFW_SIM_PATH, args, p.sim_dir.path());
    args.insert(args.begin(), "--stats");
    p.kernel = run_program(KORVFW_REHEARSE_PATH, args, p.kernel_dir.path());
}

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

const std::string BLOCK_2 = "2 > Bus:0x04";
const std::string UNDER_DRIVER_NONE = "\nactivations_under_driver: 0\n";

TEST(DriverRehearsal, BoundControllersAreUpdatedWithTheDriverDetachedAndBoundAgain) {
    Pair p;
    run_both(p, "", "", {"/U", "fw.bin"});
    ASSERT_EQ(p.sim.status, 0) << p.sim.out;
    EXPECT_EQ(p.kernel.out, p.sim.out);
    EXPECT_EQ(p.kernel.status, 0);
    EXPECT_NE(p.kernel.err.find(UNDER_DRIVER_NONE), std::string::npos) << p.kernel.err;
    // Both bound again: the machine file names both drivers, as korvfw-sim's does.
    EXPECT_EQ(folder_files(p.kernel_dir.path()), folder_files(p.sim_dir.path()));
    EXPECT_EQ(occurrences(read_file(p.kernel_dir / "machine.json"), "\"driver\": \"xhci_hcd\""), 2);
}

TEST(DriverRehearsal, ADriverThatWillNotLetGoLeavesItsControllerUntouched) {
    Pair p;
    run_both(p, "\"driver_refuses_unbind\": true", "", {"/U", "fw.bin"});
    const std::string second = p.sim.out.substr(p.sim.out.find(BLOCK_2));
    EXPECT_EQ(p.kernel.out,
              "\n"
              "1 > Bus:0x03 Device:0x00 Function:0x00\n"
              "Current   : 120516_00_01_03\n"
              "Update to : 120516_00_01_04 (SVID:SSID = 0x1a2b:0x3c4d)\n"
              "Start to update firmware...\n"
              "Cannot detach driver xhci_hcd from 0000:03:00.0: Device or resource "
              "busy\n"
              "\n"
              "Process Aborted, Transfer error (-2)\n"
              "\n" +
                  second);
    EXPECT_EQ(p.kernel.status, 1);
    EXPECT_NE(p.kernel.err.find(UNDER_DRIVER_NONE), std::string::npos) << p.kernel.err;
    EXPECT_EQ(read_file(p.kernel_dir / "flash-3.bin"), test::bench_image("120516_00_01_03", 3));
    EXPECT_EQ(read_file(p.kernel_dir / "flash-4.bin"), read_file(p.sim_dir / "flash-4.bin"));
    EXPECT_EQ(occurrences(read_file(p.kernel_dir / "machine.json"), "\"driver\": \"xhci_hcd\""), 2);
}

TEST(DriverRehearsal, ADriverThatWillNotComeBackIsNamedAndTheUpdateStands) {
    Pair p;
    run_both(p, "\"driver_refuses_bind\": true", "", {"/U", "fw.bin"});
    ASSERT_EQ(p.sim.status, 0) << p.sim.out;
    std::string expected = p.sim.out;
    const std::string end_of_first = "Verify Section 1  OK\n";
    expected.insert(expected.find(end_of_first) + end_of_first.size(),
                    "Cannot attach driver xhci_hcd to 0000:03:00.0 again: No such device; bind it "
                    "by hand with: echo 0000:03:00.0 > /sys/bus/pci/drivers/xhci_hcd/bind\n");
    EXPECT_EQ(p.kernel.out, expected);
    EXPECT_EQ(p.kernel.status, 0);
    EXPECT_NE(p.kernel.err.find(UNDER_DRIVER_NONE), std::string::npos) << p.kernel.err;
    for (const char* flash : {"flash-3.bin", "flash-4.bin"}) {
        EXPECT_EQ(read_file(p.kernel_dir / flash), read_file(p.sim_dir / flash)) << flash;
    }
    // The first function ended unbound, and the machine file says so.
    const std::string machine = read_file(p.kernel_dir / "machine.json");
    EXPECT_EQ(occurrences(machine, "\"driver\": \"xhci_hcd\""), 1);
    EXPECT_LT(machine.find("\"bus\": 4"), machine.find("\"driver\": \"xhci_hcd\""));
}

// The example line script on that machine: the update exits 0, but the
// station fails on the driver's line and shows it, instead of passing with
// a controller whose USB ports are dead.
TEST(DriverRehearsal, TheLineScriptFailsAStationLeftWithoutItsDriver) {
    TempDir dir;
    make_bound_bench(dir.path(), "\"driver_refuses_bind\": true");
    // Settings without a slip, or the station stops before the update.
    write_file(dir / "korvfw.cfg", "[Customer]\nFWVERSION1 = 0x120516\nFWVERSION2 = 0x000104\n");
    const ProgramResult r = run_program(
        "/bin/bash",
        {KORVFW_EXAMPLES "/line-update.sh", "fw.bin", KORVFW_REHEARSE_PATH, "machine.json"},
        dir.path());
    const std::string note =
        "Cannot attach driver xhci_hcd to 0000:03:00.0 again: No such device; bind it by hand "
        "with: echo 0000:03:00.0 > /sys/bus/pci/drivers/xhci_hcd/bind\n";
    EXPECT_NE(r.out.find("update note driver_not_bound: 0000:03:00.0: " + note), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("problem update: 0000:03:00.0: " + note), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind("STATION")), "STATION FAIL at update; see station.log\n");
    EXPECT_EQ(r.status, 1);
    const std::string log = read_file(dir / "station.log");
    EXPECT_NE(log.find("Update Finished!!!\n== exit status 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("== verify"), std::string::npos) << log;
}

// A detach by a reading operation could not be undone here (no driver binds
// again) and would show in the output and the machine file.
TEST(DriverRehearsal, ReadingOperationsLeaveTheBindingAlone) {
    for (const char* word : {"/C", "/D", "/T"}) {
        SCOPED_TRACE(word);
        Pair p;
        run_both(p, "\"driver_refuses_bind\": true", "\"driver_refuses_bind\": true", {word});
        EXPECT_EQ(p.kernel.out, p.sim.out);
        EXPECT_EQ(p.kernel.status, p.sim.status);
        EXPECT_EQ(folder_files(p.kernel_dir.path()), folder_files(p.sim_dir.path()));
    }
}

}  // namespace
}  // namespace korvfw
