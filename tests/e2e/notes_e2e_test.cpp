// SPDX-License-Identifier: Apache-2.0
// What korvfw-sim says on standard error, once per run, that its standard
// output (exact, read by line scripts) does not: settings it ignored, a
// korvfw.new it could not write. Standard output and exit status are
// compared with a run that had nothing to say; they never differ by a byte.
// And a run whose standard output was closed by its caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

// The bench's settings, with slips that change none of them.
const char* SLIPPED_CFG =
    "[General]\n"
    "SVID = 0x5555\n"
    "[Customer]\n"
    "SVID = 0x1A2B\n"
    "SSID = 0x3C4D\n"
    "svid = 0x9999\n"
    "NEWFILE = 1\n"
    "FWVERSION1 = 0x120516\n"
    "FWVERSION2 = 0x000104\n";

const char* SLIPPED_NOTES =
    "korvfw: korvfw.cfg line 1: [General] does not open a customer section (that takes "
    "\"[Cust\"), so the settings after it are ignored\n"
    "korvfw: korvfw.cfg line 6: unknown key \"svid\" was ignored (the keys are SVID, SSID, "
    "NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL, in capitals)\n";

class Notes : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const TempDir* dir : {&plain_, &slipped_}) {
            fs::copy(KORVFW_EXAMPLE_BENCH, dir->path(), fs::copy_options::recursive);
        }
    }
    ProgramResult sim(const TempDir& dir, const std::vector<std::string>& words) {
        std::vector<std::string> args{"machine.json"};
        args.insert(args.end(), words.begin(), words.end());
        return run_program(KORVFW_SIM_PATH, args, dir.path());
    }
    TempDir plain_;
    TempDir slipped_;
};

TEST_F(Notes, SettingsThatWereIgnoredAreNamedOnceAndStandardOutputStaysExact) {
    write_file(slipped_ / "korvfw.cfg", SLIPPED_CFG);
    struct Case {
        std::vector<std::string> words;
        const char* notes;  // /D and /C never read korvfw.cfg
    };
    const Case cases[] = {
        {{"/U", "fw.bin"}, SLIPPED_NOTES},
        {{"/V", "/T"}, SLIPPED_NOTES},
        {{"/C"}, ""},
        {{"/D"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const ProgramResult plain = sim(plain_, c.words);
        const ProgramResult slipped = sim(slipped_, c.words);
        EXPECT_EQ(plain.err, "");
        EXPECT_EQ(slipped.err, c.notes);
        EXPECT_EQ(slipped.out, plain.out);
        EXPECT_EQ(slipped.status, plain.status);
    }
    EXPECT_EQ(read_file(slipped_ / "korvfw.new"), read_file(plain_ / "korvfw.new"));
    EXPECT_EQ(read_file(slipped_ / "machine.json"), read_file(plain_ / "machine.json"));

    // The file under another case is not read, and the run says why.
    fs::remove(slipped_ / "korvfw.cfg");
    write_file(slipped_ / "KORVFW.CFG", SLIPPED_CFG);
    const ProgramResult r = sim(slipped_, {"/T"});
    EXPECT_EQ(r.err,
              "korvfw: korvfw.cfg not found; KORVFW.CFG was not read: file names are "
              "case-sensitive\n");
    EXPECT_EQ(r.out, "\n\nProcess Aborted, CFG file not found (-9)\n");
    EXPECT_EQ(r.status, 1);
}

// SEQUENTIAL misspelt is noted by every operation, since every one reads it;
// the other slips only by /U and /T.
TEST_F(Notes, AMisspeltSequentialIsNotedByEveryOperation) {
    write_file(slipped_ / "korvfw.cfg", std::string(SLIPPED_CFG) + "Sequental = 1\n");
    const std::string sequential_note =
        "korvfw: korvfw.cfg line 10: unknown key \"Sequental\" was ignored (the keys are SVID, "
        "SSID, NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL, in capitals)\n";
    struct Case {
        std::vector<std::string> words;
        std::string notes;
    };
    const Case cases[] = {
        {{"/U", "fw.bin"}, SLIPPED_NOTES + sequential_note},
        {{"/T"}, SLIPPED_NOTES + sequential_note},
        {{"/C"}, sequential_note},
        {{"/D"}, sequential_note},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const ProgramResult plain = sim(plain_, c.words);
        const ProgramResult slipped = sim(slipped_, c.words);
        EXPECT_EQ(slipped.err, c.notes);
        EXPECT_EQ(slipped.out, plain.out);
        EXPECT_EQ(slipped.status, plain.status);
    }
}

// A korvfw.new that cannot be written (a full disk; here a file size limit)
// must not leave the korvfw.new of an earlier run, made with other IDs, for a
// line script to take as this run's.
TEST_F(Notes, AKorvfwNewThatCannotBeWrittenTakesTheOldOneAway) {
    for (const TempDir* dir : {&plain_, &slipped_}) {
        write_file(*dir / "machine.json", "{\"controllers\": []}\n");
        write_file(*dir / "korvfw.new", "from an earlier run, with other IDs");
    }
    const ProgramResult plain = sim(plain_, {"/U", "fw.bin"});
    // Writes past 16 KiB fail with "File too large"; SIGXFSZ is ignored.
    const ProgramResult limited =
        run_program("/bin/sh",
                    {"-c", "ulimit -f 32 && trap '' XFSZ && exec \"$0\" \"$@\"", KORVFW_SIM_PATH,
                     "machine.json", "/U", "fw.bin"},
                    slipped_.path());
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(fs::file_size(plain_ / "korvfw.new"), 65536u);
    EXPECT_EQ(limited.err,
              "korvfw: korvfw.new could not be written (File too large); the korvfw.new of an "
              "earlier run was removed\n");
    EXPECT_FALSE(fs::exists(slipped_ / "korvfw.new"));
    EXPECT_EQ(limited.out, plain.out);
    EXPECT_EQ(limited.out, "\n\nProcess Aborted, Entity not found (-6)\n");
    EXPECT_EQ(limited.status, plain.status);
}

// `korvfw-sim ... >&-` (a cron job, a daemon without descriptors): standard
// output is /dev/null for the whole run, not the first file it opens (the
// machine file), and the run is otherwise what it always is.
TEST_F(Notes, AClosedStandardOutputIsNeverAFileOfTheRun) {
    // The empty bus takes about half a second of wall time at this scale.
    write_file(plain_ / "machine.json", "{\"time_scale\": 1, \"controllers\": []}\n");
    const std::string machine = read_file(plain_ / "machine.json");
    const std::string script =
        "\"$0\" machine.json /D >&- & pid=$!\n"
        "for i in $(seq 200); do\n"
        "  out=$(readlink /proc/$pid/fd/1) && [ -n \"$out\" ] && break\n"
        "  sleep 0.01\n"
        "done\n"
        "wait $pid; status=$?\n"
        "echo \"fd 1: ${out##*/}, exit status $status\"\n";
    const ProgramResult r = run_program("/bin/sh", {"-c", script, KORVFW_SIM_PATH}, plain_.path());
    EXPECT_EQ(r.out, "fd 1: null, exit status 1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(plain_ / "machine.json"), machine);
}

}  // namespace
}  // namespace korvfw
