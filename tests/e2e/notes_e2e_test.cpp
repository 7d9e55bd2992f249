// SPDX-License-Identifier: Apache-2.0
// What korvfw-sim says on standard error, once per run, that its standard
// output (exact, read by line scripts) does not: settings it ignored, a
// korvfw.new it could not write. Standard output and exit status are
// compared with a run that had nothing to say; they never differ by a byte.
// And a run whose standard output was closed by its caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "image_builder.h"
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

// The Update to line shows korvfw.cfg's IDs, or the defaults for what it does
// not set, while an image keeps the records it carries for those: wherever
// the IDs programmed are not the line's, a note says which they are. The
// flash is read to see what was programmed: its cfg table ends in the records.
// The run record and the system log name the IDs programmed too.
TEST_F(Notes, TheSubsystemIdsProgrammedAreNamedWhereTheLineDoesNotShowThem) {
    auto image = [](std::optional<std::uint32_t> svid, std::optional<std::uint32_t> ssid) {
        korvimg::ImageRecipe recipe;
        EXPECT_TRUE(korvimg::parse_version("120516_00_01_04", recipe.version));
        recipe.svid = svid;
        recipe.ssid = ssid;
        std::vector<std::uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(korvimg::build_image(recipe, bytes, error)) << error;
        return std::string(bytes.begin(), bytes.end());
    };
    auto record = [](bool svid, std::uint32_t value) {
        const char bytes[8] = {'\xcc',
                               0x02,
                               static_cast<char>(svid ? 0x90 : 0x92),
                               '\xf3',
                               static_cast<char>(value),
                               static_cast<char>(value >> 8),
                               0,
                               0};
        return std::string(bytes, 8);
    };
    struct Case {
        const char* what;
        std::optional<std::string> cfg;  // none: no korvfw.cfg
        std::string image;
        const char* line_ids;       // on the Update to line
        std::string flash_records;  // the end of the cfg table in the flash
        const char* note;
        const char* record_ids;  // the run record's subsystem_ids
    };
    const std::string own = image(0x1111, 0x2222);
    const Case cases[] = {
        {"no korvfw.cfg, the image's own IDs", std::nullopt, own, "0x5e2b:0x7c30",
         record(true, 0x1111) + record(false, 0x2222),
         "korvfw: no korvfw.cfg was read, so the image keeps its own subsystem IDs: SVID:SSID = "
         "0x1111:0x2222\n",
         R"({"svid": "0x1111", "ssid": "0x2222"})"},
        {"no korvfw.cfg, an image without records", std::nullopt, image({}, {}), "0x5e2b:0x7c30",
         "",
         "korvfw: no korvfw.cfg was read, so the image keeps its own subsystem IDs: no SVID or "
         "SSID record\n",
         R"({"svid": null, "ssid": null})"},
        {"SVID set, the image's SSID", std::string("[Customer]\nSVID = 0x1A2B\n"), own,
         "0x1a2b:0x7c30", record(true, 0x1111) + record(false, 0x2222) + record(true, 0x1a2b),
         "korvfw: the subsystem IDs written differ from the Update to line: korvfw.cfg does not "
         "set SSID, so the image keeps its own: SVID:SSID = 0x1a2b:0x2222\n",
         R"({"svid": "0x1a2b", "ssid": "0x2222"})"},
        {"neither set, the image's SSID alone", std::string("[Customer]\nNEWFILE = 0\n"),
         image({}, 0x2222), "0x5e2b:0x7c30", record(false, 0x2222),
         "korvfw: the subsystem IDs written differ from the Update to line: korvfw.cfg does not "
         "set SVID or SSID, so the image keeps its own: SSID 0x2222 and no SVID record\n",
         R"({"svid": null, "ssid": "0x2222"})"},
        {"neither set, the image carries the line's IDs", std::string("[Customer]\n"),
         image(0x5e2b, 0x7c30), "0x5e2b:0x7c30", record(true, 0x5e2b) + record(false, 0x7c30), "",
         R"({"svid": "0x5e2b", "ssid": "0x7c30"})"},
        {"both set", std::string("[Customer]\nSVID = 1A2B\nSSID = 3C4D\n"), own, "0x1a2b:0x3c4d",
         record(true, 0x1111) + record(false, 0x2222) + record(true, 0x1a2b) +
             record(false, 0x3c4d),
         "", R"({"svid": "0x1a2b", "ssid": "0x3c4d"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::copy(KORVFW_EXAMPLE_BENCH, dir.path(), fs::copy_options::recursive);
        fs::remove(dir / "korvfw.cfg");
        if (c.cfg) {
            write_file(dir / "korvfw.cfg", *c.cfg);
        }
        write_file(dir / "fw.bin", c.image);
        const ProgramResult r = run_program(
            "/usr/bin/env",
            {"KORVFW_REPORT=record.json", KORVFW_SIM_PATH, "machine.json", "/U", "fw.bin"},
            dir.path());
        EXPECT_EQ(r.err, c.note);
        EXPECT_EQ(r.status, 0);
        const std::string line =
            std::string("Update to : 120516_00_01_04 (SVID:SSID = ") + c.line_ids + ")\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        const std::string flash = read_file(dir / "flash-4-0-0.bin");
        ASSERT_GE(flash.size(), 6u);
        const std::size_t cfg_len = static_cast<std::uint8_t>(flash[4]) |
                                    static_cast<std::size_t>(static_cast<std::uint8_t>(flash[5]))
                                        << 8;
        const std::size_t records = cfg_len - 16;
        EXPECT_EQ(flash.substr(16, records), c.flash_records);
        EXPECT_EQ(nlohmann::json::parse(read_file(dir / "record.json"))["subsystem_ids"],
                  nlohmann::json::parse(c.record_ids));
    }
}

const char* NONE_FOUND_ON_EMPTY_BUS =
    "korvfw: no supported controller among the 0 PCI functions found; looked for vendor:device "
    "5e2b:7c30, 4d6a:3960, 4d6a:3961 and 4d6a:3962\n";

// Entity not found: every operation says how many functions answered the
// scan and which IDs it looked for. Here two functions of other makers.
TEST_F(Notes, NoControllerFoundSaysWhatTheScanSaw) {
    write_file(plain_ / "machine.json",
               "{\"controllers\": [\n"
               "  {\"bus\": 0, \"device\": 20, \"function\": 0, \"vendor_id\": \"0x8086\", "
               "\"device_id\": \"0xA36D\"},\n"
               "  {\"bus\": 2, \"device\": 0, \"function\": 1, \"vendor_id\": \"0x4D6A\", "
               "\"device_id\": \"0x3963\"}]}\n");
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"/D"}, {"/C"}, {"/T"}, {"/U", "fw.bin"}}) {
        SCOPED_TRACE(words[0]);
        const ProgramResult r = sim(plain_, words);
        EXPECT_EQ(r.out, "\n\nProcess Aborted, Entity not found (-6)\n");
        EXPECT_EQ(r.err,
                  "korvfw: no supported controller among the 2 PCI functions found; looked for "
                  "vendor:device 5e2b:7c30, 4d6a:3960, 4d6a:3961 and 4d6a:3962\n");
        EXPECT_EQ(r.status, 1);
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
    EXPECT_EQ(plain.err, NONE_FOUND_ON_EMPTY_BUS);
    EXPECT_EQ(fs::file_size(plain_ / "korvfw.new"), 65536u);
    EXPECT_EQ(limited.err,
              "korvfw: korvfw.new could not be written (File too large); the korvfw.new of an "
              "earlier run was removed\n" +
                  std::string(NONE_FOUND_ON_EMPTY_BUS));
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
    EXPECT_EQ(r.err, NONE_FOUND_ON_EMPTY_BUS);
    EXPECT_EQ(read_file(plain_ / "machine.json"), machine);
}

}  // namespace
}  // namespace korvfw
