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
    void SetUp() override {
        std::filesystem::copy(KORVFW_EXAMPLES "/bench", dir.path(),
                              std::filesystem::copy_options::recursive);
    }
    ProgramResult station() {
        return run_program(
            "/bin/bash",
            {KORVFW_EXAMPLES "/line-update.sh", "fw.bin", KORVFW_SIM_PATH, "machine.json"},
            dir.path());
    }
    TempDir dir;
};

TEST_F(LineScript, PassesOnTheExampleBenchAndKeepsEveryStepInItsLog) {
    const ProgramResult r = station();
    EXPECT_EQ(r.out, "STATION PASS\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(dir / "station.log");
    EXPECT_NE(log.find("Update Finished!!!\n== exit status 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Verify Finished!!!\n== exit status 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Check Finished!!!\n== exit status 0\n"), std::string::npos) << log;
}

TEST_F(LineScript, StopsAtTheFirstFailingStep) {
    // A write-protected chip: "Update Finished!!!" is still printed, but the
    // exit status says the update failed, and the station stops there.
    std::string machine = read_file(dir / "machine.json");
    const std::string part = "\"flash_part\": \"M25P05A\"";
    const std::size_t at = machine.find(part);
    ASSERT_NE(at, std::string::npos);
    machine.insert(at + part.size(), ", \"faults\": {\"write_protected\": true}");
    write_file(dir / "machine.json", machine);

    const ProgramResult r = station();
    EXPECT_EQ(r.out, "STATION FAIL at update (exit status 1); see station.log\n");
    EXPECT_EQ(r.status, 1);
    const std::string log = read_file(dir / "station.log");
    EXPECT_NE(log.find("Update Finished!!!\n== exit status 1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("== verify"), std::string::npos) << log;
}

TEST_F(LineScript, TellsAStoppedRunFromAFailedOne) {
    // A stand-in for the tool that prints what a run stopped by a signal prints.
    const ProgramResult r = run_program(
        "/bin/bash",
        {KORVFW_EXAMPLES "/line-update.sh", "fw.bin", "/bin/sh", "-c",
         "printf '\\nProcess Interrupted, controllers not updated: 1 2\\n'; exit 1", "tool"},
        dir.path());
    EXPECT_EQ(r.out, "STATION STOPPED at update; run the station again; see station.log\n");
    EXPECT_EQ(r.status, 1);
}

// An update whose exit status is 0 can still leave the machine needing a
// hand: a controller whose driver would not bind again has dead USB ports.
// The station fails on such a line, shows it, and keeps it in the log.
TEST_F(LineScript, FailsAStationThatNeedsAHandWhateverTheExitStatus) {
    struct Case {
        const char* output;  // printf format of the stand-in tool
        const char* line;    // the line the station shows
    };
    const Case cases[] = {
        {"\\n1 > Bus:0x03 Device:0x00 Function:0x00\\nCannot attach driver xhci_hcd to "
         "0000:03:00.0 again: No such device; bind it by hand with: echo 0000:03:00.0 > "
         "/sys/bus/pci/drivers/xhci_hcd/bind\\n\\nUpdate Finished!!!\\n",
         "Cannot attach driver xhci_hcd to 0000:03:00.0 again: No such device; bind it by hand "
         "with: echo 0000:03:00.0 > /sys/bus/pci/drivers/xhci_hcd/bind"},
        {"\\nCannot set the power control of 0000:03:00.0 back to auto: Permission "
         "denied\\n\\nUpdate Finished!!!\\n",
         "Cannot set the power control of 0000:03:00.0 back to auto: Permission denied"},
        {"\\nUpdate Finished!!!\\n' && printf 'korvfw: 11 controllers found; one run works on "
         "the first 10, so these are left out: 0000:0c:00.0\\n' >&2 && printf '",
         "korvfw: 11 controllers found; one run works on the first 10, so these are left out: "
         "0000:0c:00.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ProgramResult r =
            run_program("/bin/bash",
                        {KORVFW_EXAMPLES "/line-update.sh", "fw.bin", "/bin/sh", "-c",
                         std::string("printf '") + c.output + "'; exit 0", "tool"},
                        dir.path());
        EXPECT_EQ(r.out, std::string(c.line) +
                             "\nSTATION FAIL at update: the machine needs a hand (the line "
                             "above); see station.log\n");
        EXPECT_EQ(r.status, 1);
        const std::string log = read_file(dir / "station.log");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("== exit status 0\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("== verify"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace korvfw
