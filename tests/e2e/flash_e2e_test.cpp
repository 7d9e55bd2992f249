// SPDX-License-Identifier: Apache-2.0
// /U and /C end to end: the built korvfw-sim updates and checks the simulated
// flash of a machine file in a fresh folder; whole output, exit status and the
// files left behind are compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image_builder.h"
#include "support/images.h"
#include "support/run_program.h"

namespace korvfw {
namespace {

using test::ProgramResult;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

// One flash section, 64 KiB; the flash file of a two-section part is twice this size.
constexpr std::size_t SECTION = 0x10000;

// One controller of the machine file; `extra` is added to its keys as is.
std::string controller(int bus, const std::string& extra) {
    // The bus is written in decimal, and device, function and both IDs are fixed, so only the bus
    // tells the controllers apart; an empty `extra` adds no comma.
    return "{\"bus\": " + std::to_string(bus) +
           ", \"device\": 0, \"function\": 0, \"vendor_id\": \"0x5E2B\", \"device_id\": "
           "\"0x7C30\"" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Puts each controller on its own indented line; an empty list gives {"controllers": []} plus a
// newline.
std::string machine(const std::vector<std::string>& controllers) {
    std::string text = "{\"controllers\": [";
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        text += (i ? ",\n  " : "\n  ") + controllers[i];
    }
    return text + "]}\n";
}

// The words go to the built simulator with dir as its working folder, so file names in them are
// relative to it.
ProgramResult sim(const TempDir& dir, const std::vector<std::string>& words) {
    return run_program(KORVFW_SIM_PATH, words, dir.path());
}

// Position is printed in decimal and bus as two uppercase hex digits: header(2, 4) gives "2 >
// Bus:0x04 Device:0x00 Function:0x00\n", well within the 64 bytes.
std::string header(int position, int bus) {
    char text[64];
    std::snprintf(text, sizeof text, "%d > Bus:0x%02X Device:0x00 Function:0x00\n", position, bus);
    return text;
}

// with_old sets OLD as the running version; NEW is the version built into each test image.
const std::string OLD = "120516_00_01_03";
const std::string NEW = "120516_00_01_04";

// The new image, its file padded to `pad_to` bytes (0: not padded).
std::string new_image(std::size_t pad_to = 0) {
    // pad_to is left at 0 when not given, so the file holds only the image.
    return test::image_file({.version = test::version_of(NEW), .pad_to = pad_to});
}

// The expected lines for one controller going from OLD to NEW, then its section lines. The default
// ids are the lowercase vendor and device IDs of controller(), which show when no korvfw.cfg sets
// others.
std::string update_block(int position, int bus, const std::string& sections,
                         const std::string& ids = "0x5e2b:0x7c30") {
    return header(position, bus) + "Current   : " + OLD + "\nUpdate to : " + NEW +
           " (SVID:SSID = " + ids + ")\nStart to update firmware...\n" + sections;
}

const std::string TWO_SECTIONS_OK =
    "Update Section 1  Done\nVerify Section 1  OK\nUpdate Section 2  Done\nVerify Section 2  OK\n";
const std::string ONE_SECTION_OK = "Update Section 1  Done\nVerify Section 1  OK\n";

// Puts the running_version key first so the tool reports OLD as Current.
std::string with_old(const std::string& keys) {
    return "\"running_version\": \"" + OLD + "\", " + keys;
}

TEST(UpdateEndToEnd, TheUpdateExampleProgramsBothSectionsAndActivates) {
    TempDir dir;
    // A file of one whole section: the rebuilt buffer (image, then zeros) is programmed whole.
    const std::string fw = new_image(SECTION);
    write_file(dir / "fw.bin", fw);
    write_file(dir / "machine.json",
               machine({controller(3, with_old("\"flash_part\": \"MX25L1021E\", "
                                               "\"flash_file\": \"flash.bin\""))}));

    // The output starts with a blank line, then one block per controller, a blank line and the
    // finish line.
    ProgramResult r = sim(dir, {"machine.json", "/U", "fw.bin"});
    EXPECT_EQ(r.out,
              "\n1 > Bus:0x03 Device:0x00 Function:0x00\nCurrent   : 120516_00_01_03\n"
              "Update to : 120516_00_01_04 (SVID:SSID = 0x5e2b:0x7c30)\n"
              "Start to update firmware...\nUpdate Section 1  Done\nVerify Section 1  OK\n"
              "Update Section 2  Done\nVerify Section 2  OK\n\nUpdate Finished!!!\n");
    EXPECT_EQ(r.status, 0);
    // The line shows the defaults, which are not written.
    EXPECT_EQ(r.err,
              "korvfw: no korvfw.cfg was read, so the image keeps its own subsystem IDs: no SVID "
              "or SSID record\n");

    // The flash file was created: each section holds the image, then zeros.
    const std::string flash = read_file(dir / "flash.bin");
    ASSERT_EQ(flash.size(), 2 * SECTION);
    // Length of the unpadded image: each section must hold exactly these bytes, then zeros up to
    // SECTION.
    const std::size_t image_bytes = new_image().size();
    std::string section = fw.substr(0, image_bytes) + std::string(SECTION - image_bytes, '\0');
    EXPECT_TRUE(flash.substr(0, SECTION) == section);
    EXPECT_TRUE(flash.substr(SECTION) == section);
    // Activation writes NEW as the running version into the machine file.
    EXPECT_NE(read_file(dir / "machine.json").find("\"running_version\": \"" + NEW + "\""),
              std::string::npos);

    // /C and /D change nothing, so they write nothing.
    const std::string machine_after = read_file(dir / "machine.json");
    r = sim(dir, {"machine.json", "/C"});
    EXPECT_EQ(r.out, "\n" + header(1, 3) +
                         "Start to verify firmware...\nSection 1  Pass\nSection 2  Pass\n\n"
                         "Verify Finished!!!\n");
    EXPECT_EQ(r.status, 0);
    r = sim(dir, {"machine.json", "/D"});
    // /D prints only the version under each header.
    EXPECT_EQ(r.out, "\n" + header(1, 3) + "Version : " + NEW + "\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "machine.json"), machine_after);
    EXPECT_TRUE(read_file(dir / "flash.bin") == flash);
}

// The simulated firmware checks the image it starts from with the tool's own
// validation; its verbose lines must never reach the tool's output.
TEST(UpdateEndToEnd, VerboseOutputIsTheToolsAlone) {
    TempDir dir;
    write_file(dir / "fw.bin", new_image());
    write_file(dir / "machine.json", machine({controller(3,
                                                         "\"flash_part\": \"MX25L1021E\", "
                                                         "\"flash_file\": \"flash.bin\"")}));
    // /V asks for verbose output during the update.
    ProgramResult r = sim(dir, {"machine.json", "/V", "/U", "fw.bin"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string tail = "\nUpdate Finished!!!\n";
    // Guards the substr below, which would throw on output shorter than the tail.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // One validation, of the file, before any controller.
    EXPECT_EQ(r.out.find("\ntcs "), r.out.rfind("\ntcs ")) << r.out;
    // The verbose line of the tool's own flash ID read must appear.
    EXPECT_NE(r.out.find("\nreadid c2 22 11\n"), std::string::npos) << r.out;
}

TEST(UpdateEndToEnd, OneSectionPartsIncludingTheSstProgramStart) {
    // The simulated SST chip programs only after 0x1D, every other chip only
    // after 0x11: an OK read-back shows the tool chose the right start.
    for (const char* part : {"M25P05A", "SST25VF512X", "AT25F512X", "PM25LV512A"}) {
        // Each part gets its own folder, so no flash file carries over.
        TempDir dir;
        const std::string fw = new_image();
        write_file(dir / "fw.bin", fw);
        write_file(dir / "m.json",
                   machine({controller(3, with_old("\"flash_part\": \"" + std::string(part) +
                                                   "\", \"flash_file\": \"f.bin\""))}));
        ProgramResult r = sim(dir, {"m.json", "/U", "fw.bin"});
        std::string expected = "\n";
        expected += update_block(1, 3, ONE_SECTION_OK);
        expected += "\nUpdate Finished!!!\n";
        EXPECT_EQ(r.out, expected) << part;
        EXPECT_EQ(r.status, 0) << part;
        const std::string flash = read_file(dir / "f.bin");
        // A one-section part leaves a flash file of exactly one section.
        ASSERT_EQ(flash.size(), SECTION) << part;
        EXPECT_TRUE(flash.substr(0, fw.size()) == fw) << part;
        // The rest of the erased sectors stays erased.
        EXPECT_EQ(flash.substr(fw.size(), 0x1000 - fw.size() % 0x1000),
                  std::string(0x1000 - fw.size() % 0x1000, '\xFF'))
            << part;
    }
}

TEST(UpdateEndToEnd, AControllerWithoutAKnownPartIsSkippedAndTheNextUpdated) {
    TempDir dir;
    write_file(dir / "fw.bin", new_image());
    write_file(dir / "m.json",
               machine({controller(3, with_old("\"flash_id\": \"C2 99 11\", \"flash_size\": "
                                               "131072")),
                        controller(4, with_old("\"flash_part\": \"MX25L1021E\""))}));
    ProgramResult r = sim(dir, {"m.json", "/U", "fw.bin"});
    // The unknown ID aborts only the first controller with -8; the second is updated, and the
    // overall status is still 1.
    EXPECT_EQ(r.out, "\n" + header(1, 3) + "\nProcess Aborted, SPIROM not found (-8)\n\n" +
                         update_block(2, 4, TWO_SECTIONS_OK) + "\nUpdate Finished!!!\n");
    EXPECT_EQ(r.status, 1);
}

TEST(UpdateEndToEnd, AWriteProtectedChipFailsItsReadBack) {
    TempDir dir;
    const std::string fw = new_image();
    write_file(dir / "fw.bin", fw);
    const std::string text = machine(
        {controller(3, with_old("\"flash_part\": \"MX25L1021E\", \"flash_file\": \"f.bin\", "
                                "\"faults\": {\"write_protected\": true}"))});
    write_file(dir / "m.json", text);
    ProgramResult r = sim(dir, {"m.json", "/U", "fw.bin"});
    // The SRC line shows the first 8 image bytes, each as two uppercase hex digits and a space;
    // DST shows the write-protected chip reading back FF.
    std::string src = "SRC 00000000  ";
    for (int i = 0; i < 8; ++i) {
        char byte[4];
        // The cast keeps bytes above 0x7F at two hex digits instead of a sign-extended int.
        std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned char>(fw[i]));
        src += byte;
    }
    EXPECT_EQ(r.out, "\n" +
                         update_block(1, 3,
                                      "Update Section 1  Done\nVerify Section 1  Miss Compare\n" +
                                          src + "\nDST 00000000  FF FF FF FF FF FF FF FF \n") +
                         "\nProcess Aborted, Data not match (-3)\n\nUpdate Finished!!!\n");
    EXPECT_EQ(r.status, 1);
    // Nothing changed: no flash file, the machine file as it was.
    EXPECT_FALSE(std::filesystem::exists(dir / "f.bin"));
    EXPECT_EQ(read_file(dir / "m.json"), text);
}

TEST(UpdateEndToEnd, AStallOrAVanishDuringProgrammingFailsTheSection) {
    // Before programming the controller takes 7 commands: the probe, the flash
    // set-up, 4 ID reads (MX25L1021E is record 4) and the version read.
    struct Case {
        const char* fault;
        std::string abort;
    };
    const Case cases[] = {
        {"stall_after_commands", "Operation timed out (-1)"},
        {"vanish_after_commands", "Transfer error (-2)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string fw = new_image();
        write_file(dir / "fw.bin", fw);
        const std::string text = machine(
            {controller(3, with_old("\"flash_part\": \"MX25L1021E\", \"flash_file\": \"f.bin\", "
                                    "\"faults\": {\"" +
                                    std::string(c.fault) + "\": 20}"))});
        write_file(dir / "m.json", text);
        ProgramResult r = sim(dir, {"m.json", "/U", "fw.bin"});
        // The section fails during programming, so no Verify line is printed for it.
        EXPECT_EQ(r.out, "\n" + update_block(1, 3, "Update Section 1  Fail\n") +
                             "\nProcess Aborted, " + c.abort + "\n\nUpdate Finished!!!\n")
            << c.fault;
        EXPECT_EQ(r.status, 1) << c.fault;
        // What was erased and programmed stays: 11 chunks (20 - 7 - erase - start).
        const std::string flash = read_file(dir / "f.bin");
        // 11 chunks of 8 bytes are 88 bytes that match the image; the next 8 bytes are still
        // erased FF.
        EXPECT_TRUE(flash.substr(0, 88) == fw.substr(0, 88)) << c.fault;
        EXPECT_EQ(flash.substr(88, 8), std::string(8, '\xFF')) << c.fault;
        // The machine file is unchanged, so no activation took place.
        EXPECT_EQ(read_file(dir / "m.json"), text) << c.fault;  // no activation
    }
}

TEST(VerifyEndToEnd, EachSectionIsCheckedAndAFailureIsMinusThree) {
    const std::string fw = new_image();
    // A correct two-section flash: the image at the start of each section, FF everywhere else.
    std::string both = std::string(2 * SECTION, '\xFF');
    both.replace(0, fw.size(), fw);
    both.replace(SECTION, fw.size(), fw);
    std::string damaged = both;
    // Flips the low bit of byte 100 of section 2, leaving section 1 intact.
    damaged[SECTION + 100] ^= 0x01;
    struct Case {
        const char* name;
        std::string flash;  // empty: no flash file, an erased chip
        std::string results;
    };
    const Case cases[] = {
        {"erased", "", "Section 1  Fail\nSection 2  Fail\n"},
        {"section 2 damaged", damaged, "Section 1  Pass\nSection 2  Fail\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // An empty case string means no flash file is written, which the tool reads as an erased
        // chip.
        if (!c.flash.empty()) {
            write_file(dir / "f.bin", c.flash);
        }
        write_file(dir / "m.json", machine({controller(3,
                                                       "\"flash_part\": \"MX25L1021E\", "
                                                       "\"flash_file\": \"f.bin\"")}));
        ProgramResult r = sim(dir, {"m.json", "/C"});
        // Every section is still listed before the -3 abort, even after an earlier section fails.
        EXPECT_EQ(r.out, "\n" + header(1, 3) + "Start to verify firmware...\n" + c.results +
                             "\nProcess Aborted, Data not match (-3)\n\nVerify Finished!!!\n")
            << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
    }
}

TEST(UpdateEndToEnd, CustomerIdsAndANewFileFromKorvfwCfg) {
    TempDir dir;
    write_file(dir / "fw.bin", new_image());
    // SSID lacks the 0x prefix yet is expected as 0x3c4d below, so both values are read as hex;
    // NEWFILE = 1 is expected to leave korvfw.new behind.
    write_file(dir / "korvfw.cfg", "[Customer]\nSVID = 0x1A2B\nSSID = 3c4d\nNEWFILE = 1\n");
    write_file(dir / "m.json", machine({controller(3, with_old("\"flash_part\": \"MX25L1021E\", "
                                                               "\"flash_file\": \"f.bin\""))}));
    ProgramResult r = sim(dir, {"m.json", "/U", "fw.bin"});
    EXPECT_EQ(r.out, "\n" + update_block(1, 3, TWO_SECTIONS_OK, "0x1a2b:0x3c4d") +
                         "\nUpdate Finished!!!\n");
    EXPECT_EQ(r.status, 0);
    const std::string rebuilt = read_file(dir / "korvfw.new");
    // korvfw.new is exactly one section long.
    ASSERT_EQ(rebuilt.size(), SECTION);
    // The same rebuild made independently: the records are in the image.
    korvimg::ImageRecipe recipe;
    // parse_version fills the recipe's version from NEW, and the IDs are set to match korvfw.cfg.
    korvimg::parse_version(NEW, recipe.version);
    recipe.svid = 0x1A2B;
    recipe.ssid = 0x3C4D;
    std::vector<std::uint8_t> expected;
    std::string error;
    ASSERT_TRUE(korvimg::build_image(recipe, expected, error)) << error;
    // Only the length of the independent build is compared; the rest of korvfw.new is fill.
    EXPECT_TRUE(rebuilt.substr(0, expected.size()) ==
                std::string(expected.begin(), expected.end()));
    // Both sections hold the rebuilt image, all of it.
    const std::string flash = read_file(dir / "f.bin");
    EXPECT_TRUE(flash.substr(0, expected.size()) == rebuilt.substr(0, expected.size()));
    EXPECT_TRUE(flash.substr(SECTION, expected.size()) == rebuilt.substr(0, expected.size()));
    // /C passes on flash holding the rebuilt image.
    r = sim(dir, {"m.json", "/C"});
    EXPECT_EQ(r.status, 0);
}

TEST(UpdateEndToEnd, AnImageThatCannotBeUsedStopsBeforeAnyController) {
    TempDir dir;
    std::string broken = new_image();
    broken[broken.size() / 2] ^= 0x01;  // the code checksum no longer holds
    write_file(dir / "broken.bin", broken);
    // A folder given as the image, to be refused as not a regular file.
    std::filesystem::create_directory(dir / "folder");
    write_file(dir / "m.json", machine({controller(3, "\"flash_part\": \"MX25L1021E\"")}));
    struct Case {
        const char* file;
        const char* abort;
        const char* note;  // names the file and why
    };
    const Case cases[] = {
        {"missing.bin", "File not found (-7)", "korvfw: missing.bin: No such file or directory\n"},
        {"broken.bin", "Invalid parameter (-4)",
         "korvfw: broken.bin: invalid: code body checksum\n"},
        {"folder", "File not found (-7)", "korvfw: folder: not a regular file\n"},
    };
    for (const Case& c : cases) {
        // --stats adds counters to stderr, here used to count port operations.
        ProgramResult r = sim(dir, {"--stats", "m.json", "/U", c.file});
        // No header line is printed, so the abort comes before any controller.
        EXPECT_EQ(r.out, std::string("\n\nProcess Aborted, ") + c.abort + "\n") << c.file;
        EXPECT_EQ(r.status, 1) << c.file;
        // Not one port operation: no controller was looked for.
        EXPECT_EQ(r.err.rfind(std::string(c.note) + "port_operations: 0\n", 0), 0u)
            << c.file << r.err;
    }
}

TEST(ExampleBench, UpdatesBothControllersThenChecksAndShowsTheNewVersion) {
    TempDir dir;
    std::filesystem::copy(KORVFW_EXAMPLE_BENCH, dir.path(),
                          std::filesystem::copy_options::recursive);
    ProgramResult r = sim(dir, {"machine.json", "/U", "fw.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The bench's second controller, at bus 4, starts from 120516_00_01_02 and not from OLD.
    EXPECT_NE(r.out.find("2 > Bus:0x04 Device:0x00 Function:0x00\nCurrent   : 120516_00_01_02\n"),
              std::string::npos)
        << r.out;
    // A korvfw.new of one section is left after the bench update.
    EXPECT_EQ(read_file(dir / "korvfw.new").size(), SECTION);
    r = sim(dir, {"machine.json", "/C"});
    EXPECT_EQ(r.status, 0) << r.out;
    // /T exits 0 once both controllers run the new image.
    r = sim(dir, {"machine.json", "/T"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = sim(dir, {"machine.json", "/D"});
    // Both controllers now show NEW.
    EXPECT_EQ(r.out, "\n" + header(1, 3) + "Version : " + NEW + "\n\n" + header(2, 4) +
                         "Version : " + NEW + "\n\n");
}

}  // namespace
}  // namespace korvfw
