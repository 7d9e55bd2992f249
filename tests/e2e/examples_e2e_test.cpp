// SPDX-License-Identifier: Apache-2.0
// The line script of examples/ runs as documented against the example bench,
// so that what the guide shows stays true.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

using test::ProgramResult;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

class LineScript : public ::testing::Test {
  protected:
    // Runs before each test body, copying the example bench recursively into the fresh folder;
    // tests that edit machine.json or korvfw.cfg change only this copy, never the shipped bench.
    void SetUp() override {
        std::filesystem::copy(KORVFW_EXAMPLES "/bench", dir.path(),
                              std::filesystem::copy_options::recursive);
    }
    // Runs the line script under bash with the firmware file, the real korvfw-sim and the machine
    // file, all from the test folder, so names such as fw.bin and station.log resolve inside it.
    ProgramResult station() {
        return run_program(
            "/bin/bash",
            {KORVFW_EXAMPLES "/line-update.sh", "fw.bin", KORVFW_SIM_PATH, "machine.json"},
            dir.path());
    }
    // The station with a stand-in tool: korvfw-sim, whose record of /U is
    // then changed by the Python statements `patch` (on `r`, the record).
    ProgramResult station_with_patched_update(const std::string& patch) {
        // patch.py loads the JSON file named by its first argument into r, runs the given
        // statements on it, and writes r back over the same file.
        write_file(dir / "patch.py", "import json, sys\nr = json.load(open(sys.argv[1]))\n" +
                                         patch + "\njson.dump(r, open(sys.argv[1], 'w'))\n");
        // The wrapper calls korvfw-sim with machine.json and its own arguments and keeps that exit
        // status. Only when the first argument is /U does it patch the file named by
        // KORVFW_REPORT. It then exits with the simulator's status, so a patch changes the record
        // and never the status.
        write_file(dir / "tool",
                   std::string("#!/bin/sh\n\"") + KORVFW_SIM_PATH +
                       "\" machine.json \"$@\"\nstatus=$?\n"
                       "[ \"$1\" = /U ] && python3 patch.py \"$KORVFW_REPORT\"\nexit $status\n");
        // Without execute permission the script could not start the wrapper; owner_all gives the
        // owner read, write and execute.
        std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
        // The wrapper is passed as the tool and no machine file follows, because the wrapper adds
        // machine.json itself.
        return run_program("/bin/bash",
                           {KORVFW_EXAMPLES "/line-update.sh", "fw.bin", (dir / "tool").string()},
                           dir.path());
    }
    // Holds the bench copy and is the working folder of every run in the test.
    TempDir dir;
};

// Both bench controllers start below the target, so every run that gets past /T opens with these
// two lines.
const char* const PRECHECK_LINES =
    "precheck 0000:03:00.0: 120516_00_01_03, below the target 120516_00_01_04\n"
    "precheck 0000:04:00.0: 120516_00_01_02, below the target 120516_00_01_04\n";

// Checks the whole output, then looks for each step's finish line directly followed by its logged
// exit status 0, which ties each step to its own status.
TEST_F(LineScript, PassesOnTheExampleBenchWithALinePerControllerAndKeepsEveryStepInItsLog) {
    const ProgramResult r = station();
    EXPECT_EQ(r.out, std::string(PRECHECK_LINES) +
                         "update 0000:03:00.0: 120516_00_01_03 -> 120516_00_01_04, ok\n"
                         "update 0000:04:00.0: 120516_00_01_02 -> 120516_00_01_04, ok\n"
                         "verify 0000:03:00.0: MX25L1021E, ok\n"
                         "verify 0000:04:00.0: M25P05A, ok\n"
                         "check 0000:03:00.0: 120516_00_01_04, ok\n"
                         "check 0000:04:00.0: 120516_00_01_04, ok\n"
                         "STATION PASS\n");
    // A nonzero status prints the station's stderr with the failure.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(dir / "station.log");
    EXPECT_NE(log.find("Update Finished!!!\n== exit status 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Verify Finished!!!\n== exit status 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Check Finished!!!\n== exit status 0\n"), std::string::npos) << log;
}

TEST_F(LineScript, StopsAtTheFirstFailingStep) {
    // A write-protected chip: "Update Finished!!!" is still printed, but the
    // record says the block failed, and the station stops there.
    std::string machine = read_file(dir / "machine.json");
    // The fault goes right after the flash_part key of the M25P05A controller, which the expected
    // lines place at 0000:04:00.0; if the key is missing, ASSERT ends the test before it writes
    // anything.
    const std::string part = "\"flash_part\": \"M25P05A\"";
    const std::size_t at = machine.find(part);
    ASSERT_NE(at, std::string::npos);
    machine.insert(at + part.size(), ", \"faults\": {\"write_protected\": true}");
    write_file(dir / "machine.json", machine);

    const ProgramResult r = station();
    // The first controller still updates; the second keeps its version and fails with -3, and no
    // verify or check line follows.
    EXPECT_EQ(r.out, std::string(PRECHECK_LINES) +
                         "update 0000:03:00.0: 120516_00_01_03 -> 120516_00_01_04, ok\n"
                         "update 0000:04:00.0: 120516_00_01_02 -> unchanged, failed: Data not "
                         "match (-3)\n"
                         "problem update: 0000:04:00.0: Data not match (-3)\n"
                         "STATION FAIL at update; see station.log\n");
    EXPECT_EQ(r.status, 1);
    const std::string log = read_file(dir / "station.log");
    // The update step itself logs status 1, and the log has no verify section, so the station
    // stopped after that step.
    EXPECT_NE(log.find("Update Finished!!!\n== exit status 1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("== verify"), std::string::npos) << log;
}

// Where /T cannot check, nothing is flashed: the station stops before /U
// and shows the note that says why.
TEST_F(LineScript, StopsBeforeTheUpdateOnASettingsSlip) {
    std::string cfg = read_file(dir / "korvfw.cfg");
    // "[Customer]" is 10 characters long, so exactly the header is replaced by its lowercase form,
    // which /T reports as not opening a customer section.
    cfg.replace(cfg.find("[Customer]"), 10, "[customer]");
    write_file(dir / "korvfw.cfg", cfg);
    // The flash bytes are kept so the test can show afterwards that nothing was written to them.
    const std::string flash = read_file(dir / "flash-4-0-0.bin");
    const ProgramResult r = station();
    EXPECT_EQ(r.out,
              "precheck note config_line: korvfw.cfg line 2: [customer] does not open a customer "
              "section (that takes \"[Cust\"), so the settings after it are ignored\n"
              "precheck note no_target_version: korvfw.cfg: /T has no target version: "
              "FWVERSION1 is not set and FWVERSION2 is not set\n"
              "precheck 0000:03:00.0: unknown, not_reached\n"
              "precheck 0000:04:00.0: unknown, not_reached\n"
              "problem /T: korvfw.cfg slip: korvfw.cfg line 2: [customer] does not open a "
              "customer section (that takes \"[Cust\"), so the settings after it are ignored\n"
              "problem /T: no_target_version: korvfw.cfg: /T has no target version: FWVERSION1 is "
              "not set and FWVERSION2 is not set\n"
              "problem /T: could not run: Invalid parameter (-4)\n"
              "STATION FAIL at precheck; see station.log\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "flash-4-0-0.bin"), flash);
    // No update section in the log means /U was never started.
    EXPECT_EQ(read_file(dir / "station.log").find("== update"), std::string::npos);
}

TEST_F(LineScript, TellsAStoppedRunFromAFailedOne) {
    // The record is marked interrupted with code -10, while the wrapper keeps the simulator's real
    // exit status; the station must report STOPPED and ask for a rerun instead of FAIL.
    const ProgramResult r = station_with_patched_update(
        "r['interrupted'] = True\nr['status'] = {'code': -10, 'text': 'Interrupted'}");
    // Only the text from the last "STATION" onward is compared; the lines before it are not what
    // this case is about.
    EXPECT_EQ(r.out.substr(r.out.rfind("STATION")),
              "STATION STOPPED at update; run the station again; see station.log\n");
    EXPECT_EQ(r.status, 1);
}

// An update whose exit status is 0 can still leave the machine needing a
// hand: a controller whose driver would not bind again has dead USB ports.
// The station fails on such a note, shows it, and keeps it in the log.
TEST_F(LineScript, FailsAStationThatNeedsAHandWhateverTheExitStatus) {
    struct Case {
        const char* patch;  // Python statements on the record of /U
        const char* lines;  // what the station shows of it
    };
    // Two notes are added to the first controller and one run-wide note comes with a left_out
    // entry; each case is run on its own.
    const Case cases[] = {
        {"r['controllers'][0]['notes'].append({'kind': 'driver_not_bound', 'text': 'Cannot attach "
         "driver xhci_hcd to 0000:03:00.0 again: No such device'})",
         "update note driver_not_bound: 0000:03:00.0: Cannot attach driver xhci_hcd to "
         "0000:03:00.0 again: No such device\n"},
        {"r['controllers'][0]['notes'].append({'kind': 'power_control_not_restored', 'text': "
         "'Cannot set the power control of 0000:03:00.0 back to auto: Permission denied'})",
         "update note power_control_not_restored: 0000:03:00.0: Cannot set the power control of "
         "0000:03:00.0 back to auto: Permission denied\n"},
        {"r['left_out'] = {'count': 1, 'named': ['0000:0d:00.0']}\n"
         "r['notes'].append({'kind': 'controllers_left_out', 'text': '11 controllers found; one "
         "run works on the first 10, so these are left out: 0000:0d:00.0'})",
         "update note controllers_left_out: 11 controllers found; one run works on the first 10, "
         "so these are left out: 0000:0d:00.0\n"},
    };
    for (const Case& c : cases) {
        // Adds the patch to the message of any failing expectation in this pass of the loop.
        SCOPED_TRACE(c.patch);
        const ProgramResult r = station_with_patched_update(c.patch);
        EXPECT_NE(r.out.find(c.lines), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nproblem update: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.rfind("STATION")),
                  "STATION FAIL at update; see station.log\n");
        EXPECT_EQ(r.status, 1);
        const std::string log = read_file(dir / "station.log");
        EXPECT_NE(log.find(c.lines), std::string::npos) << log;
        // A logged exit status 0 shows that the failure comes from the note and not from the
        // tool's status.
        EXPECT_NE(log.find("== exit status 0\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("== verify"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace korvfw
