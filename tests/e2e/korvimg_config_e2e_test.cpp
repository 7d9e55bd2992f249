// SPDX-License-Identifier: Apache-2.0
// korvimg info --config says what korvfw /U does with the same image and
// settings: both are run on a copy of the example bench and must agree on the
// verdict, the IDs shown and whether korvfw.new is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

using test::ProgramResult;
using test::run_program;
using test::TempDir;
using test::write_file;

struct Case {
    const char* name;
    std::size_t code_size;
    std::optional<std::string> settings;  // korvfw.cfg, or none
    bool corrupt = false;                 // one code byte changed after the build
    bool accepted;
    bool new_file;
    const char* ids;        // as both print them
    bool oversize = false;  // padded one byte past the largest flash part
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The line that starts with prefix, without it; empty when there is none.
std::string line_after(const std::string& text, const std::string& prefix) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

class KorvimgAgreesWithUpdate : public ::testing::TestWithParam<Case> {};

TEST_P(KorvimgAgreesWithUpdate, OnVerdictIdsAndNewFile) {
    const Case& c = GetParam();
    TempDir dir;
    std::filesystem::copy(KORVFW_EXAMPLE_BENCH, dir.path(),
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove(dir / "korvfw.cfg");
    if (c.settings) {
        write_file(dir / "korvfw.cfg", *c.settings);
    }
    korvimg::ImageRecipe recipe;
    recipe.code_size = c.code_size;
    std::vector<std::uint8_t> image;
    std::string error;
    ASSERT_TRUE(korvimg::build_image(recipe, image, error)) << error;
    if (c.corrupt) {
        image[200] ^= 0x01;
    }
    if (c.oversize) {
        image.resize(524288 + 1, 0xFF);
    }
    write_file(dir / "fw.bin", std::string(image.begin(), image.end()));

    const ProgramResult info =
        run_program(KORVIMG_PATH, {"info", "--config", "korvfw.cfg", "fw.bin"}, dir.path());
    const ProgramResult update =
        run_program(KORVFW_SIM_PATH, {"machine.json", "/U", "fw.bin"}, dir.path());

    EXPECT_EQ(info.status, c.accepted ? 0 : 1) << info.out << info.err;
    EXPECT_EQ(update.status, c.accepted ? 0 : 1) << update.out;
    EXPECT_EQ(update.out.find("Process Aborted, Invalid parameter (-4)") == std::string::npos,
              c.accepted)
        << update.out;
    EXPECT_EQ(line_after(info.out, "result      ") == "valid", c.accepted) << info.out;
    EXPECT_EQ(std::filesystem::exists(dir / "korvfw.new"), c.new_file) << update.out;
    EXPECT_EQ(line_after(info.out, "korvfw.new  ").starts_with("written by /U"), c.new_file)
        << info.out;
    if (c.accepted) {
        EXPECT_EQ(line_after(info.out, "/U shows    "), c.ids) << info.out;
        EXPECT_NE(update.out.find(std::string(c.ids) + "\n"), std::string::npos) << update.out;
    }
    // The settings file's slips are noted as /U notes them, and a refused
    // image in korvimg info's words. /U's note on the IDs it programs is its
    // own: korvimg info shows them in its lines.
    const std::string refused = line_after(info.out, "result      invalid: ");
    std::string info_notes = info.err;
    for (std::size_t at = 0; (at = info_notes.find("korvimg: ", at)) != std::string::npos;) {
        info_notes.replace(at, 9, "korvfw: ");
    }
    std::string update_notes = update.err;
    for (const char* ids_note : {"korvfw: no korvfw.cfg was read, so the image keeps its own",
                                 "korvfw: the subsystem IDs written differ from the Update to"}) {
        const std::size_t at = update_notes.find(ids_note);
        if (at != std::string::npos) {
            update_notes.erase(at, update_notes.find('\n', at) + 1 - at);
        }
    }
    EXPECT_EQ(info_notes + (c.accepted ? "" : "korvfw: fw.bin: invalid: " + refused + "\n"),
              update_notes)
        << info.out;
}

const char* const IDS_AND_NEWFILE = "[Customer]\nSVID=1A2B\nSSID=3C4D\nNEWFILE=1\n";
// 65500 code bytes make an image of exactly 65536: no room for a record.
constexpr std::size_t FULL = 65500;

INSTANTIATE_TEST_SUITE_P(
    HiddenCorners, KorvimgAgreesWithUpdate,
    ::testing::Values(
        Case{"fits_only_without_the_ids", FULL, IDS_AND_NEWFILE, false, false, false, ""},
        Case{"one_record_too_many", FULL, std::string("[Customer]\nSSID=1\n"), false, false, false,
             ""},
        Case{"no_settings_file", FULL, std::nullopt, false, true, false,
             "(SVID:SSID = 0x5e2b:0x7c30)"},
        Case{"ids_outside_a_customer_section", FULL, std::string("SVID=1A2B\n[General]\nSSID=1\n"),
             false, true, false, "(SVID:SSID = 0x5e2b:0x7c30)"},
        Case{"newfile_set", 1024, IDS_AND_NEWFILE, false, true, true,
             "(SVID:SSID = 0x1a2b:0x3c4d)"},
        Case{"newfile_without_ids", 1024, std::string("[Customer]\nNEWFILE=2\n"), false, true, true,
             "(SVID:SSID = 0x5e2b:0x7c30)"},
        Case{"invalid_image", 1024, IDS_AND_NEWFILE, true, false, false, ""},
        Case{"file_larger_than_any_flash_part", 1024, IDS_AND_NEWFILE, false, false, false, "",
             true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// korvimg's notes name korvimg and the settings file it read.
TEST(KorvimgNotes, NameTheProgramAndTheFileRead) {
    TempDir dir;
    korvimg::ImageRecipe recipe;
    std::vector<std::uint8_t> image;
    std::string error;
    ASSERT_TRUE(korvimg::build_image(recipe, image, error)) << error;
    write_file(dir / "fw.bin", std::string(image.begin(), image.end()));
    write_file(dir / "slips.cfg", "[Customer]\nsvid = 0x1234\n");
    const ProgramResult info =
        run_program(KORVIMG_PATH, {"info", "--config", "slips.cfg", "fw.bin"}, dir.path());
    EXPECT_EQ(info.err,
              "korvimg: slips.cfg line 2: unknown key \"svid\" was ignored (the keys are SVID, "
              "SSID, NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL, in capitals)\n");
    EXPECT_EQ(info.status, 0) << info.out;
}

}  // namespace
}  // namespace korvfw
