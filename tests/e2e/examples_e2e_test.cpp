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

}  // namespace
}  // namespace korvfw
