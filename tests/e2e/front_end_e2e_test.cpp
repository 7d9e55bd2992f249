// SPDX-License-Identifier: Apache-2.0
// The front end through korvfw-sim: the command line, /D and /T run as the
// user runs them, in a fresh folder, with whole standard output and exit
// status compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/samples.h"

namespace korvfw {
namespace {

using test::ProgramResult;
using test::run_program;
using test::TempDir;
using test::write_file;

// One simulated PCI function; the defaults are a controller of the first
// supported ID pair with six zero version bytes and a probe byte of 0.
struct Controller {
    int bus = 0;
    int device = 0;
    int function = 0;
    std::string vendor_id = "0x5E2B";
    std::string device_id = "0x7C30";
    std::string version = "";  // empty: the machine file's default
    int probe_byte = 0;
    std::string faults = "";  // a JSON object, or empty for none
};

std::string machine_json(const std::vector<Controller>& controllers) {
    std::string json = "{\"controllers\": [";
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        const Controller& c = controllers[i];
        json += i == 0 ? "\n" : ",\n";
        json += "  {\"bus\": " + std::to_string(c.bus) +
                ", \"device\": " + std::to_string(c.device) +
                ", \"function\": " + std::to_string(c.function) + ", \"vendor_id\": \"" +
                c.vendor_id + "\", \"device_id\": \"" + c.device_id +
                "\", \"probe_byte\": " + std::to_string(c.probe_byte);
        if (!c.version.empty()) {
            json += ", \"running_version\": \"" + c.version + "\"";
        }
        if (!c.faults.empty()) {
            json += ", \"faults\": " + c.faults;
        }
        json += "}";
    }
    return json + "]}\n";
}

const std::string USAGE =
    "Korvel Firmware Update Tool 110317_00_00_0B\n"
    "Usage: VORADADO [option]...\n"
    "  /U filename\tUpdate firmware.\n"
    "  /C\t\tVerify firmware.\n"
    "  /D\t\tDisplay running firmware version.\n"
    "  /T\t\tCheck running firmware version.\n";

// The configuration file of the worked example: its target is 120516_00_01_04.
const std::string WORKED_EXAMPLE_CFG = test::WORKED_EXAMPLE_CFG;
// Its slips, which /T names on standard error before the first controller.
const std::string WORKED_EXAMPLE_NOTES =
    "korvfw: korvfw.cfg line 2: \"SVID\" is not inside a customer section (such as [Customer]) "
    "and was ignored\n"
    "korvfw: korvfw.cfg line 3: [General] does not open a customer section (that takes "
    "\"[Cust\"), so the settings after it are ignored\n"
    "korvfw: korvfw.cfg line 7: unknown key \"svid\" was ignored (the keys are SVID, SSID, "
    "NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL, in capitals)\n"
    "korvfw: korvfw.cfg line 11: [Other] does not open a customer section (that takes "
    "\"[Cust\"), so the settings after it are ignored\n";

// IDs next to the supported ones, and the first pair with its halves swapped:
// none of them is a controller.
const std::vector<Controller> UNSUPPORTED_ONLY = {
    {.bus = 1, .vendor_id = "0x7C30", .device_id = "0x5E2B"},
    {.bus = 2, .vendor_id = "0x5E2B", .device_id = "0x7C31"},
    {.bus = 3, .vendor_id = "0x4D6A", .device_id = "0x395F"},
    {.bus = 4, .vendor_id = "0x4D6A", .device_id = "0x3963"},
};

// The note of a run that found none of them.
const std::string NONE_OF_THE_FOUR =
    "korvfw: no supported controller among the 4 PCI functions found; looked for vendor:device "
    "5e2b:7c30, 4d6a:3960, 4d6a:3961 and 4d6a:3962\n";

class FrontEndE2e : public ::testing::Test {
  protected:
    void machine(const std::vector<Controller>& controllers) {
        write_file(dir_ / "m.json", machine_json(controllers));
    }

    // Runs korvfw-sim on m.json with `words` as the tool's command line.
    ProgramResult run(const std::vector<std::string>& words) {
        std::vector<std::string> args{"m.json"};
        args.insert(args.end(), words.begin(), words.end());
        return run_program(KORVFW_SIM_PATH, args, dir_.path());
    }

    // The whole standard output, the exit status, and standard error (nothing,
    // unless a note is expected).
    void expect_run(const std::vector<std::string>& words, const std::string& out, int status,
                    const std::string& err = "") {
        std::string line;
        for (const std::string& word : words) {
            line += " " + word;
        }
        SCOPED_TRACE("words:" + line);
        ProgramResult r = run(words);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.err, err);
    }

    TempDir dir_;
};

TEST_F(FrontEndE2e, EveryCommandLineRowHolds) {
    machine({{.bus = 3, .version = "120516_00_01_04", .probe_byte = 0x1A}});
    // Files that exist but hold no valid image: "Invalid parameter" shows the
    // update read them, "File not found" that it looked for another name.
    write_file(dir_ / "fw.bin", "not an image");
    write_file(dir_ / "a.bin", "not an image");

    const std::string block =
        "1 > Bus:0x03 Device:0x00 Function:0x00\nVersion : 120516_00_01_04\n\n";
    const std::string verbose_block = "0xf382=1a\n" + block;
    const std::string conflict_c = "Invalid parameter (/C)\n";
    const std::string not_found = "\nProcess Aborted, File not found (-7)\n";
    const std::string invalid = "\nProcess Aborted, Invalid parameter (-4)\n";

    // The note that names the file /U refused and why.
    const std::string missing = "korvfw: /D: No such file or directory\n";
    const std::string not_image = "korvfw: fw.bin: invalid: signature (file too short)\n";

    struct Row {
        std::vector<std::string> words;
        std::string after_opening_line;
        int status;
        std::string err = "";
    };
    const std::vector<Row> rows = {
        {{}, USAGE, 0},
        {{"/?"}, USAGE, 0},
        {{"/X"}, USAGE, 0},
        {{"/D", "/X"}, USAGE, 0},
        {{"/D", "/C"}, conflict_c, 1},
        {{"-D", "-C"}, conflict_c, 1},
        {{"/d/C"}, conflict_c, 1},
        {{"/dC"}, conflict_c, 1},
        {{"/u", "fw.bin", "/d"}, "Invalid parameter (/d)\n", 1},
        {{"/T", "/u", "fw.bin"}, "Invalid parameter (/u)\n", 1},
        {{"/U"}, USAGE, 0},
        {{"/U", "/D"}, not_found, 1, missing},
        {{"/Ufw.bin"}, invalid, 1, not_image},
        {{"/U", "fw.bin"}, invalid, 1, not_image},
        {{"/U", "a.bin", "/U", "b.bin"},
         not_found,
         1,
         "korvfw: b.bin: No such file or directory\n"},
        {{"/U", "b.bin", "/U", "a.bin"},
         invalid,
         1,
         "korvfw: a.bin: invalid: signature (file too short)\n"},
        {{"/D", "/D"}, block, 0},
        {{"/D", "/d"}, block, 0},
        {{"/V", "/D"}, verbose_block, 0},
        {{"/D", "/V"}, verbose_block, 0},
        {{"/VD"}, verbose_block, 0},
        {{"/V"}, "", 0},
        {{"fw.bin", "/D"}, "", 0},
        {{"/D", "fw.bin"}, block, 0},
        {{"/D", "--", "/C"}, block, 0},
    };
    for (const Row& row : rows) {
        expect_run(row.words, "\n" + row.after_opening_line, row.status, row.err);
    }
}

TEST_F(FrontEndE2e, DisplayPrintsTheWorkedExample) {
    machine({{.bus = 3, .version = "120516_00_01_04"}});
    expect_run({"/D"}, "\n1 > Bus:0x03 Device:0x00 Function:0x00\nVersion : 120516_00_01_04\n\n",
               0);
}

TEST_F(FrontEndE2e, DisplayWithoutASupportedControllerAborts) {
    machine(UNSUPPORTED_ONLY);
    expect_run({"/D"}, "\n\nProcess Aborted, Entity not found (-6)\n", 1, NONE_OF_THE_FOUR);
    expect_run({"/V", "/D"}, "\n\nProcess Aborted, Entity not found (-6)\n", 1, NONE_OF_THE_FOUR);
}

TEST_F(FrontEndE2e, DisplayOrdersControllersByIdPairThenLocation) {
    // Written to the file out of order; the table is pair 1, 2, 3, 4, and
    // within a pair bus, device, function ascending.
    machine({
        {.bus = 3, .vendor_id = "0x4D6A", .device_id = "0x3962", .version = "000000_00_00_06"},
        {.bus = 2, .vendor_id = "0x4D6A", .device_id = "0x3962", .version = "000000_00_00_05"},
        {.bus = 0xAB,
         .function = 7,
         .vendor_id = "0x4D6A",
         .device_id = "0x3961",
         .version = "000000_00_00_04"},
        {.bus = 1,
         .device = 0x1F,
         .function = 1,
         .vendor_id = "0x4D6A",
         .device_id = "0x3960",
         .version = "000000_00_00_03"},
        {.bus = 1,
         .device = 0x1F,
         .function = 0,
         .vendor_id = "0x4D6A",
         .device_id = "0x3960",
         .version = "000000_00_00_02"},
        {.bus = 5, .version = "000000_00_00_01"},
    });
    expect_run({"/D"},
               "\n"
               "1 > Bus:0x05 Device:0x00 Function:0x00\nVersion : 000000_00_00_01\n\n"
               "2 > Bus:0x01 Device:0x1F Function:0x00\nVersion : 000000_00_00_02\n\n"
               "3 > Bus:0x01 Device:0x1F Function:0x01\nVersion : 000000_00_00_03\n\n"
               "4 > Bus:0xAB Device:0x00 Function:0x07\nVersion : 000000_00_00_04\n\n"
               "5 > Bus:0x02 Device:0x00 Function:0x00\nVersion : 000000_00_00_05\n\n"
               "6 > Bus:0x03 Device:0x00 Function:0x00\nVersion : 000000_00_00_06\n\n",
               0);
}

// Standard output shows the first ten; standard error names the three left
// out, in the order the table would have taken them, once, before any block.
TEST_F(FrontEndE2e, DisplayShowsTheFirstTenControllersOnly) {
    // Twelve functions of pair 1, written last-first, and a pair 2 controller
    // that a full table never reaches.
    std::vector<Controller> controllers = {
        {.bus = 0, .vendor_id = "0x4D6A", .device_id = "0x3960"}};
    for (int function = 3; function >= 0; --function) {
        controllers.push_back({.bus = 1, .device = 2, .function = function});
    }
    for (int function = 7; function >= 0; --function) {
        controllers.push_back({.bus = 1,
                               .device = 0,
                               .function = function,
                               .version = "ab0516_00_01_f" + std::to_string(function)});
    }
    machine(controllers);

    std::string expected = "\n";
    for (int function = 0; function < 8; ++function) {
        expected += std::to_string(function + 1) + " > Bus:0x01 Device:0x00 Function:0x0" +
                    std::to_string(function) + "\nVersion : ab0516_00_01_f" +
                    std::to_string(function) + "\n\n";
    }
    expected += "9 > Bus:0x01 Device:0x02 Function:0x00\nVersion : 000000_00_00_00\n\n";
    expected += "10 > Bus:0x01 Device:0x02 Function:0x01\nVersion : 000000_00_00_00\n\n";
    const std::string left_out =
        "korvfw: 13 controllers found; one run works on the first 10, so these are left out: "
        "0000:01:02.2 0000:01:02.3 0000:00:00.0\n";
    expect_run({"/D"}, expected, 0, left_out);
    // With exactly ten nothing is left out, and nothing is said.
    controllers.erase(controllers.begin(), controllers.begin() + 3);
    machine(controllers);
    expect_run({"/D"}, expected, 0);
}

TEST_F(FrontEndE2e, VerboseDisplayPrintsEachProbeByte) {
    machine({{.bus = 3, .version = "120516_00_01_04", .probe_byte = 0x05},
             {.bus = 5, .version = "120516_00_01_03", .probe_byte = 0x1A}});
    expect_run({"/V", "/D"},
               "\n0xf382=5\n0xf382=1a\n"
               "1 > Bus:0x03 Device:0x00 Function:0x00\nVersion : 120516_00_01_04\n\n"
               "2 > Bus:0x05 Device:0x00 Function:0x00\nVersion : 120516_00_01_03\n\n",
               0);
}

// Each failed read waits out the 3-second mailbox limit in virtual time only.
TEST_F(FrontEndE2e, DisplayGoesOnPastAStalledOrVanishedController) {
    // The first stalls after its probe; the second vanishes once it has taken
    // its probe command, before the answer is read.
    machine({{.bus = 3, .probe_byte = 5, .faults = R"({"stall_after_commands": 1})"},
             {.bus = 4, .probe_byte = 6, .faults = R"({"vanish_after_commands": 1})"},
             {.bus = 5, .version = "ab0516_00_01_ff", .probe_byte = 7}});
    const std::string blocks =
        "1 > Bus:0x03 Device:0x00 Function:0x00\nVersion : unknown\n\n"
        "2 > Bus:0x04 Device:0x00 Function:0x00\nVersion : unknown\n\n"
        "3 > Bus:0x05 Device:0x00 Function:0x00\nVersion : ab0516_00_01_ff\n\n";
    expect_run({"/D"}, "\n" + blocks, 0);
    // The vanished controller's probe read fails: probing stops there, the
    // third controller is not probed, and all three are still displayed. The
    // failed read leaves its byte 0.
    expect_run({"/V", "/D"}, "\n0xf382=5\n0xf382=0\n" + blocks, 0);

    // A controller that stalls at its first command fails its probe too.
    machine({{.bus = 3, .probe_byte = 5, .faults = R"({"stall_after_commands": 0})"},
             {.bus = 5, .version = "120516_00_01_04", .probe_byte = 7}});
    expect_run({"/V", "/D"},
               "\n0xf382=0\n"
               "1 > Bus:0x03 Device:0x00 Function:0x00\nVersion : unknown\n\n"
               "2 > Bus:0x05 Device:0x00 Function:0x00\nVersion : 120516_00_01_04\n\n",
               0);
}

TEST_F(FrontEndE2e, CheckPassesAndFailsPerController) {
    machine({{.bus = 3, .version = "120516_00_01_04"}, {.bus = 5, .version = "120516_00_01_03"}});
    write_file(dir_ / "korvfw.cfg", WORKED_EXAMPLE_CFG);
    expect_run({"/T"},
               "\n"
               "1 > Bus:0x03 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "PASS!\n\n"
               "2 > Bus:0x05 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "FAIL!\n\n"
               "Check Finished!!!\n",
               1, WORKED_EXAMPLE_NOTES);
    expect_run({"/V", "/T"},
               "\n0xf382=0\n0xf382=0\n"
               "1 > Bus:0x03 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "PASS!\n\n"
               "2 > Bus:0x05 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "Current   : 120516_00_01_03\nTarget    : 120516_00_01_04\nFAIL!\n\n"
               "Check Finished!!!\n",
               1, WORKED_EXAMPLE_NOTES);
}

TEST_F(FrontEndE2e, CheckOfEveryControllerAtTheTargetSucceeds) {
    // FWVERSION1 absent: the target 000000_00_01_04 is still a target.
    machine({{.bus = 3, .version = "000000_00_01_04"}, {.bus = 5, .version = "000000_00_01_04"}});
    write_file(dir_ / "korvfw.cfg", "[Customer]\nFWVERSION2 = 0x104\n");
    expect_run({"/T"},
               "\n"
               "1 > Bus:0x03 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "PASS!\n\n"
               "2 > Bus:0x05 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "PASS!\n\n"
               "Check Finished!!!\n",
               0);
}

TEST_F(FrontEndE2e, CheckCountsAnUnreadableVersionAsFailed) {
    machine({{.bus = 3, .faults = R"({"stall_after_commands": 1})"},
             {.bus = 5, .version = "120516_00_01_04"}});
    write_file(dir_ / "korvfw.cfg", WORKED_EXAMPLE_CFG);
    expect_run({"/T"},
               "\n"
               "1 > Bus:0x03 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "FAIL!\n\n"
               "2 > Bus:0x05 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "PASS!\n\n"
               "Check Finished!!!\n",
               1, WORKED_EXAMPLE_NOTES);
    expect_run({"/v", "/T"},
               "\n0xf382=0\n0xf382=0\n"
               "1 > Bus:0x03 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "Current   : unknown\nTarget    : 120516_00_01_04\nFAIL!\n\n"
               "2 > Bus:0x05 Device:0x00 Function:0x00\nStart to check firmware version...\n"
               "PASS!\n\n"
               "Check Finished!!!\n",
               1, WORKED_EXAMPLE_NOTES);
}

TEST_F(FrontEndE2e, CheckThatCannotStartPrintsOnlyItsAbortLine) {
    const std::vector<Controller> one = {{.bus = 3, .version = "120516_00_01_04"}};
    const std::string no_file = "";  // korvfw.cfg is not written
    const std::string NO_TARGET =
        "korvfw: korvfw.cfg: /T has no target version: FWVERSION1 is not set and FWVERSION2 is "
        "not set\n";
    struct Row {
        const char* what;
        std::vector<Controller> controllers;
        std::string cfg;
        std::vector<std::string> words;
        std::string out;
        std::string err = "";
    };
    const std::vector<Row> rows = {
        {"no configuration file",
         one,
         no_file,
         {"/T"},
         "\n\nProcess Aborted, CFG file not found (-9)\n"},
        {"no configuration file, verbose",
         one,
         no_file,
         {"/V", "/T"},
         "\n0xf382=0\nFail to open korvfw.cfg\n\nProcess Aborted, CFG file not found (-9)\n"},
        {"no target",
         one,
         "[Customer]\nSVID = 0x1A2B\n",
         {"/T"},
         "\n\nProcess Aborted, Invalid parameter (-4)\n",
         NO_TARGET},
        {"target outside a customer section",
         one,
         "FWVERSION1 = 0x120516\nFWVERSION2 = 0x104\n[Customer]\n",
         {"/T"},
         "\n\nProcess Aborted, Invalid parameter (-4)\n",
         "korvfw: korvfw.cfg line 1: \"FWVERSION1\" is not inside a customer section (such as "
         "[Customer]) and was ignored\n"
         "korvfw: korvfw.cfg line 2: \"FWVERSION2\" is not inside a customer section (such as "
         "[Customer]) and was ignored\n" +
             NO_TARGET},
        {"no controller",
         UNSUPPORTED_ONLY,
         no_file,
         {"/T"},
         "\n\nProcess Aborted, Entity not found (-6)\n",
         NONE_OF_THE_FOUR},
        // The file is not looked for: no "Fail to open" line.
        {"no controller, verbose",
         UNSUPPORTED_ONLY,
         no_file,
         {"/V", "/T"},
         "\n\nProcess Aborted, Entity not found (-6)\n",
         NONE_OF_THE_FOUR},
        {"no controller, with a target",
         {},
         WORKED_EXAMPLE_CFG,
         {"/T"},
         "\n\nProcess Aborted, Entity not found (-6)\n",
         "korvfw: no supported controller among the 0 PCI functions found; looked for "
         "vendor:device 5e2b:7c30, 4d6a:3960, 4d6a:3961 and 4d6a:3962\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        machine(row.controllers);
        std::filesystem::remove(dir_ / "korvfw.cfg");
        if (!row.cfg.empty()) {
            write_file(dir_ / "korvfw.cfg", row.cfg);
        }
        expect_run(row.words, row.out, 1, row.err);
    }
}

TEST_F(FrontEndE2e, StatsGoToStandardErrorAndLeaveStandardOutputExact) {
    machine({{.bus = 3, .version = "120516_00_01_04"}});
    ProgramResult r = run_program(KORVFW_SIM_PATH, {"--stats", "m.json", "/D"}, dir_.path());
    EXPECT_EQ(r.out, "\n1 > Bus:0x03 Device:0x00 Function:0x00\nVersion : 120516_00_01_04\n\n");
    EXPECT_EQ(r.status, 0);
    // The probe and the version read are the two mailbox commands.
    EXPECT_THAT(r.err, ::testing::MatchesRegex(
                           "port_operations: [1-9][0-9]*\n"
                           "config_accesses: [1-9][0-9]*\n"
                           "mailbox_commands: 2\n"
                           "simulated_ms: [0-9]+\n"
                           "host_cpu_ms: [0-9]+\\.[0-9]+\n"
                           "overhead: [0-9]+\\.[0-9]+\n"
                           "activations_under_driver: 0\nflash_writes_while_running: 0\n"));

    // A run that only prints the usage text touches no port.
    r = run_program(KORVFW_SIM_PATH, {"--stats", "m.json"}, dir_.path());
    EXPECT_EQ(r.out, "\n" + USAGE);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, ::testing::MatchesRegex(
                           "port_operations: 0\nconfig_accesses: 0\n"
                           "mailbox_commands: 0\nsimulated_ms: 0\n"
                           "host_cpu_ms: [0-9]+\\.[0-9]+\noverhead: n/a\n"
                           "activations_under_driver: 0\nflash_writes_while_running: 0\n"));
}

TEST_F(FrontEndE2e, ABadMachineFileStopsTheRunBeforeTheTool) {
    std::filesystem::create_directory(dir_ / "folder.json");
    write_file(dir_ / "bad.json", "{\"controllers\": [\n  {\"bus\": 1,}\n]}\n");
    struct Row {
        std::string file;
        std::string err_start;  // the whole line when it ends in a line end
    };
    const std::vector<Row> rows = {
        {"missing.json", "korvfw-sim: missing.json: no such file\n"},
        {"folder.json", "korvfw-sim: folder.json: not a regular file\n"},
        {"bad.json", "korvfw-sim: bad.json: not valid JSON: parse error at line 2, column 13: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        ProgramResult r = run_program(KORVFW_SIM_PATH, {"--stats", row.file, "/D"}, dir_.path());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        if (row.err_start.back() == '\n') {
            EXPECT_EQ(r.err, row.err_start);
        } else {
            // The parser's own wording follows; it is one line all the same.
            EXPECT_THAT(r.err, ::testing::StartsWith(row.err_start));
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
        }
    }
}

}  // namespace
}  // namespace korvfw
