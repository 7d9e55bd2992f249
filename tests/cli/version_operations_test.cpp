// SPDX-License-Identifier: Apache-2.0
// /D and /T on a small fake bus.
#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "base/note.h"
#include "base/verbose.h"
#include "cli/entry.h"
#include "cli/operations.h"
#include "cli/tool_state.h"
#include "config/temp_folder.h"
#include "fake_controllers.h"

namespace korvfw {
namespace {

using testing::FakeController;
using testing::TempFolder;

// Versions print as the first three bytes run together, then each remaining byte after an
// underscore, in lowercase hexadecimal. This one prints as 120516_00_01_04, and the display test
// shows abcdef_80_90_ff.
constexpr FirmwareVersion V_120516_00_01_04{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}};
constexpr FirmwareVersion V_120516_00_01_03{{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};

// Every test starts from a reset tool state, with the fake bus, the stepping clock and a string
// console sink installed. TearDown uninstalls all three and resets the tool state again, so no
// hook outlives the test.
class VersionOperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_tool_state();
        port_io_install(&bus_);
        clock_install(&clock_);
        console_set_sink(&sink_);
    }
    void TearDown() override {
        console_set_sink(nullptr);
        port_io_install(nullptr);
        clock_install(nullptr);
        reset_tool_state();
    }

    // With fail set, the controller's version read fails: display prints "unknown" for it and
    // check counts it as failed.
    void add(PciLocation location, FirmwareVersion version, bool fail = false) {
        FakeController c;
        c.location = location;
        c.version = version;
        c.fail_version_read = fail;
        bus_.controllers.push_back(c);
    }

    // FWVERSION1 and FWVERSION2 give the two halves of the target version that /T compares
    // against, as the check tests below show.
    static void write_config(const std::string& text) {
        TempFolder::write_file("korvfw.cfg", text);
    }

    TempFolder folder_;
    testing::FakeControllerBus bus_;
    testing::SteppingClock clock_;
    StringSink sink_;
};

TEST_F(VersionOperationsTest, DisplayPrintsOneBlockPerController) {
    add({3, 0, 0}, V_120516_00_01_04);
    EXPECT_EQ(run_display(), STATUS_OK);
    EXPECT_EQ(sink_.text,
              "1 > Bus:0x03 Device:0x00 Function:0x00\n"
              "Version : 120516_00_01_04\n"
              "\n");
}

// A failed read on the first controller neither stops the second block nor changes the status,
// which stays STATUS_OK.
TEST_F(VersionOperationsTest, DisplayShowsUnknownForAFailedReadAndGoesOn) {
    add({1, 2, 0}, V_120516_00_01_03, true);
    add({4, 0, 1}, FirmwareVersion{{0xAB, 0xCD, 0xEF, 0x80, 0x90, 0xFF}});
    EXPECT_EQ(run_display(), STATUS_OK);
    EXPECT_EQ(sink_.text,
              "1 > Bus:0x01 Device:0x02 Function:0x00\n"
              "Version : unknown\n"
              "\n"
              "2 > Bus:0x04 Device:0x00 Function:0x01\n"
              "Version : abcdef_80_90_ff\n"
              "\n");
}

// The halves 120516 and 000104 make the target 120516_00_01_04, so bus 3 passes and bus 5 fails.
// Even with a failure the run returns ERR_TRANSFER, still ends with "Check Finished!!!" and prints
// no "Process Aborted" line.
TEST_F(VersionOperationsTest, CheckPassAndFailThenTransferErrorWithoutAbortLine) {
    add({3, 0, 0}, V_120516_00_01_04);
    add({5, 0, 0}, V_120516_00_01_03);
    write_config("[Customer]\nFWVERSION1=120516\nFWVERSION2=000104\n");
    EXPECT_EQ(run_check(), ERR_TRANSFER);
    EXPECT_EQ(sink_.text,
              "1 > Bus:0x03 Device:0x00 Function:0x00\n"
              "Start to check firmware version...\n"
              "PASS!\n"
              "\n"
              "2 > Bus:0x05 Device:0x00 Function:0x00\n"
              "Start to check firmware version...\n"
              "FAIL!\n"
              "\n"
              "Check Finished!!!\n");
}

TEST_F(VersionOperationsTest, CheckVerboseShowsCurrentAndTargetOnFailure) {
    add({3, 0, 0}, V_120516_00_01_03);
    add({5, 0, 0}, V_120516_00_01_04, true);
    write_config("[Customer]\nFWVERSION1=120516\nFWVERSION2=000104\n");
    verbose_raise();
    EXPECT_EQ(run_check(), ERR_TRANSFER);
    // The probe's own diagnostic lines come first; the blocks follow.
    const std::string blocks =
        "1 > Bus:0x03 Device:0x00 Function:0x00\n"
        "Start to check firmware version...\n"
        "Current   : 120516_00_01_03\n"
        "Target    : 120516_00_01_04\n"
        "FAIL!\n"
        "\n"
        "2 > Bus:0x05 Device:0x00 Function:0x00\n"
        "Start to check firmware version...\n"
        "Current   : unknown\n"
        "Target    : 120516_00_01_04\n"
        "FAIL!\n"
        "\n"
        "Check Finished!!!\n";
    ASSERT_GE(sink_.text.size(), blocks.size());
    EXPECT_EQ(sink_.text.substr(sink_.text.size() - blocks.size()), blocks);
    // A korvfw.cfg exists here, so even in verbose mode the missing-file line never appears.
    EXPECT_EQ(sink_.text.find("Fail to open"), std::string::npos);
}

// Only FWVERSION2 is set, so the target's first three bytes stay zero and match this controller's
// zeros. One non-zero half is enough for a target.
TEST_F(VersionOperationsTest, CheckWithHalfATargetPasses) {
    add({3, 0, 0}, FirmwareVersion{{0, 0, 0, 0, 0x01, 0x04}});
    write_config("[Customer]\nFWVERSION2=0x104\n");
    EXPECT_EQ(run_check(), STATUS_OK);
    EXPECT_EQ(sink_.text,
              "1 > Bus:0x03 Device:0x00 Function:0x00\n"
              "Start to check firmware version...\n"
              "PASS!\n"
              "\n"
              "Check Finished!!!\n");
}

// With no korvfw.cfg, /T aborts before printing any block.
TEST_F(VersionOperationsTest, CheckCannotStart) {
    add({3, 0, 0}, V_120516_00_01_04);
    EXPECT_EQ(run_check(), ERR_CFG_NOT_FOUND);
    EXPECT_EQ(sink_.text, "\nProcess Aborted, CFG file not found (-9)\n");

    // No target: the note names each half as missing or zero.
    struct Case {
        const char* cfg;
        const char* note;
    };
    // FWVERSION2=0x1000000 counts as 0 because only a value's low three bytes enter the version,
    // as the config tests show for 0xAB120516.
    const Case cases[] = {
        {"[Customer]\nFWVERSION1=0\nSVID=1\n",
         "korvfw: korvfw.cfg: /T has no target version: FWVERSION1 is 0 and FWVERSION2 is not "
         "set\n"},
        {"[Customer]\nSVID=1\n",
         "korvfw: korvfw.cfg: /T has no target version: FWVERSION1 is not set and FWVERSION2 is "
         "not set\n"},
        {"[Customer]\nFWVERSION2=0x1000000\n",
         "korvfw: korvfw.cfg: /T has no target version: FWVERSION1 is not set and FWVERSION2 is "
         "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        // State is reset and the console text cleared for each case, so no setting or output from
        // an earlier case carries over.
        reset_tool_state();
        sink_.text.clear();
        StringSink notes;
        note_set_sink(&notes);
        write_config(c.cfg);
        EXPECT_EQ(run_check(), ERR_INVALID_PARAMETER);
        note_set_sink(nullptr);
        EXPECT_EQ(sink_.text, "\nProcess Aborted, Invalid parameter (-4)\n");
        EXPECT_EQ(notes.text, c.note);
    }
}

// tool_main turns ERR_TRANSFER into exit status 1 and STATUS_OK into 0. The lowercase "/d" still
// selects display.
TEST_F(VersionOperationsTest, ExitStatusFollowsTheOperation) {
    add({3, 0, 0}, V_120516_00_01_03);
    write_config("[Customer]\nFWVERSION1=120516\nFWVERSION2=000104\n");
    char program[] = "korvfw";
    char check[] = "/T";
    char display[] = "/d";
    char* check_argv[] = {program, check, nullptr};
    char* display_argv[] = {program, display, nullptr};
    EXPECT_EQ(tool_main(2, check_argv), 1);  // one controller failed: ERR_TRANSFER
    // Tool state outlives tool_main, so it is reset between the two runs.
    reset_tool_state();
    EXPECT_EQ(tool_main(2, display_argv), 0);
}

}  // namespace
}  // namespace korvfw
