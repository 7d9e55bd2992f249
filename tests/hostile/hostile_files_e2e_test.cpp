// SPDX-License-Identifier: Apache-2.0
// Hostile files through the built korvfw-sim: broken image files, noise for a
// configuration file, broken machine files. Each gets one clear result and an
// exit status, never a crash; a refused image touches no controller (no port
// operation at all, the flash file unchanged, no korvfw.new written).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image_builder.h"
#include "support/images.h"
#include "support/run_program.h"
#include "support/samples.h"

namespace korvfw {
namespace {

using test::ProgramResult;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

constexpr const char* INVALID_PARAMETER = "\n\nProcess Aborted, Invalid parameter (-4)\n";
constexpr const char* FILE_NOT_FOUND = "\n\nProcess Aborted, File not found (-7)\n";
constexpr const char* UNTOUCHED =
    "port_operations: 0\nconfig_accesses: 0\nmailbox_commands: 0\nsimulated_ms: 0\n";

// The counting lines of --stats, without the host's CPU time and overhead that vary.
std::string counts(const std::string& err) {
    return err.substr(0, err.find("host_cpu_ms: "));
}

// The note of a refused image file: the file's name and why, one line.
std::string refusal_note(const std::string& err) {
    return err.starts_with("korvfw: ") ? err.substr(0, err.find('\n') + 1) : "";
}

// Deterministic noise: xorshift32 bytes.
using test::noise;

std::string valid_image(std::size_t code_size) {
    return test::image_file(
        {.version = FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}, .code_size = code_size});
}

void put_le16(std::string& bytes, std::size_t at, std::size_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8 & 0xFF);
}

// One supported controller whose flash holds a valid image, and a korvfw.cfg
// that would set both IDs and ask for korvfw.new: reading it before the image
// is accepted would leave a korvfw.new behind.
class HostileUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string flash = valid_image(1024);
        flash.resize(0x20000, '\xFF');
        write_file(dir_ / "flash.bin", flash);
        flash_before_ = flash;
        write_file(dir_ / "m.json", R"({"controllers": [
            {"bus": 3, "device": 0, "function": 0, "vendor_id": "0x5E2B", "device_id": "0x7C30",
             "running_version": "120516_00_01_03", "flash_part": "MX25L1021E",
             "flash_file": "flash.bin"}]})");
        write_file(dir_ / "korvfw.cfg", "[Customer]\nSVID=1A2B\nSSID=3C4D\nNEWFILE=1\n");
    }

    ProgramResult update(const std::string& image_name) {
        return run_program(KORVFW_SIM_PATH, {"--stats", "m.json", "/U", image_name}, dir_.path());
    }

    // The whole output, the exit status, and nothing touched.
    void expect_refused(const ProgramResult& r, const char* output, const std::string& what) {
        EXPECT_EQ(r.out, output) << what;
        EXPECT_EQ(r.status, 1) << what;
        const std::string note = refusal_note(r.err);
        EXPECT_NE(note, "") << what;
        EXPECT_EQ(counts(r.err.substr(note.size())), UNTOUCHED) << what;
        EXPECT_EQ(read_file(dir_ / "flash.bin"), flash_before_) << what;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "korvfw.new")) << what;
    }

    TempDir dir_;
    std::string flash_before_;
};

// The harness itself: a valid image does reach the controller.
TEST_F(HostileUpdate, AValidImageReachesTheController) {
    write_file(dir_ / "fw.bin", valid_image(200));
    const ProgramResult r = update("fw.bin");
    EXPECT_NE(counts(r.err), UNTOUCHED);
    EXPECT_NE(r.out.find("1 > Bus:0x03 Device:0x00 Function:0x00\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "korvfw.new"));
}

// Every proper prefix of a valid image, the empty file included, is an
// invalid image: the file was read, and what it holds is not an image.
TEST_F(HostileUpdate, AnImageCutAtEveryLengthIsInvalid) {
    const std::string image = valid_image(134);
    for (std::size_t length = 0; length < image.size(); ++length) {
        write_file(dir_ / "cut.bin", image.substr(0, length));
        expect_refused(update("cut.bin"), INVALID_PARAMETER, "length " + std::to_string(length));
    }
}

// 16 MiB of noise, as it is and with the signature in place and the length
// fields at their extremes, 0 and 0xFFFF.
TEST_F(HostileUpdate, SixteenMebibytesOfNoiseIsInvalid) {
    const std::string signature = "KORVL_RCFG";
    struct Case {
        const char* name;
        bool signature;
        std::size_t cfg_len;
        std::size_t code_len;
    };
    const Case cases[] = {
        {"plain noise", false, 0, 0},
        {"cfg_len 0", true, 0, 0},
        {"cfg_len 0xFFFF, code_len 0", true, 0xFFFF, 0},
        {"cfg_len 0xFFFF, code_len 0xFFFF", true, 0xFFFF, 0xFFFF},
        {"cfg_len 16, code_len 0", true, 16, 0},
        {"cfg_len 16, code_len 0xFFFF", true, 16, 0xFFFF},
    };
    const std::string base = noise(16 << 20, 0x1234567);
    for (const Case& c : cases) {
        std::string bytes = base;
        if (c.signature) {
            bytes.replace(6, signature.size(), signature);
            put_le16(bytes, 4, c.cfg_len);
            if (c.cfg_len >= 16) {
                put_le16(bytes, c.cfg_len + 5, c.code_len);
            }
        }
        write_file(dir_ / "noise.bin", bytes);
        expect_refused(update("noise.bin"), INVALID_PARAMETER, c.name);
    }
}

// What the update accepts is bounded by the flash: an image no 64 KiB section
// can hold (before or after korvfw.cfg's two records are added) and a file
// larger than the largest catalogued part (512 KiB) are refused before any
// controller is touched; right at each bound the update goes through.
TEST_F(HostileUpdate, ImagesAndFilesAreBoundedByTheFlash) {
    struct Case {
        const char* name;
        std::size_t code_size;  // image bytes: code_size + 36, each record 8 more
        std::size_t pad_to;     // 0: the image alone
        bool with_config;       // the fixture's korvfw.cfg: both IDs, NEWFILE
        bool refused;
    };
    constexpr std::size_t LARGEST_PART = 0x80000;
    const Case cases[] = {
        {"image of 0x10001 bytes", 0x10001 - 36, 0, true, true},
        {"image of 0x10001 bytes, no korvfw.cfg", 0x10001 - 36, 0, false, true},
        {"image of 0x10000 bytes, no korvfw.cfg", 0x10000 - 36, 0, false, false},
        {"image 0x10001 bytes with its IDs", 0x10001 - 36 - 16, 0, true, true},
        {"image 0x10000 bytes with its IDs", 0x10000 - 36 - 16, 0, true, false},
        {"file one byte over the largest part", 200, LARGEST_PART + 1, true, true},
        {"file of the largest part", 200, LARGEST_PART, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        korvimg::ImageRecipe recipe;
        recipe.code_size = c.code_size;
        recipe.pad_to = c.pad_to;
        std::vector<std::uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(korvimg::build_image(recipe, bytes, error)) << error;
        write_file(dir_ / "fw.bin", bytes);
        if (!c.with_config) {
            std::filesystem::remove(dir_ / "korvfw.cfg");
        }
        const ProgramResult r = update("fw.bin");
        if (c.refused) {
            expect_refused(r, INVALID_PARAMETER, c.name);
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("Verify Section 2  OK\n\nUpdate Finished!!!\n"), std::string::npos)
                << r.out;
            write_file(dir_ / "flash.bin", flash_before_);
        }
        write_file(dir_ / "korvfw.cfg", "[Customer]\nSVID=1A2B\nSSID=3C4D\nNEWFILE=1\n");
        std::filesystem::remove(dir_ / "korvfw.new");
    }
    // The refusal after a rebuild that cannot take the IDs keeps its own
    // diagnostic line, right before the abort line.
    korvimg::ImageRecipe recipe;
    recipe.code_size = 0x10001 - 36 - 16;
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(korvimg::build_image(recipe, bytes, error)) << error;
    write_file(dir_ / "fw.bin", bytes);
    const ProgramResult r =
        run_program(KORVFW_SIM_PATH, {"--stats", "m.json", "/V", "/U", "fw.bin"}, dir_.path());
    EXPECT_EQ(r.status, 1);
    const std::string end = std::string("Image too large to rebuild\n") + (INVALID_PARAMETER + 1);
    ASSERT_GE(r.out.size(), end.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
    const std::string note = refusal_note(r.err);
    EXPECT_EQ(note,
              "korvfw: fw.bin: invalid: rebuilt image (larger than a 64 KiB flash section "
              "with the settings' IDs)\n");
    EXPECT_EQ(counts(r.err.substr(note.size())), UNTOUCHED);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "korvfw.new"));
}

// A name that cannot be read as a regular file is "File not found", at once:
// a pipe without a writer or an endless device is never waited on. An empty
// file is read, and is no image.
TEST_F(HostileUpdate, UnreadableNamesAreNotFound) {
    std::filesystem::create_directory(dir_ / "folder");
    ASSERT_EQ(mkfifo((dir_ / "pipe.bin").c_str(), 0600), 0);
    expect_refused(update("absent.bin"), FILE_NOT_FOUND, "absent");
    expect_refused(update("folder"), FILE_NOT_FOUND, "folder");
    expect_refused(update(""), FILE_NOT_FOUND, "empty name");
    expect_refused(update("pipe.bin"), FILE_NOT_FOUND, "pipe");
    expect_refused(update("/dev/zero"), FILE_NOT_FOUND, "device");
    write_file(dir_ / "empty.bin", "");
    expect_refused(update("empty.bin"), INVALID_PARAMETER, "empty file");
}

// /T reads korvfw.cfg: binary noise sets no target version, and a 1 MiB line
// is read in pieces without harm, the settings after it still counting.
TEST(HostileConfig, NoiseAndAnEndlessLine) {
    TempDir dir;
    write_file(dir / "m.json", R"({"controllers": [
        {"bus": 3, "device": 0, "function": 0, "vendor_id": "0x5E2B", "device_id": "0x7C30",
         "running_version": "120516_00_01_03"}]})");

    write_file(dir / "korvfw.cfg", noise(1 << 20, 99));
    ProgramResult r = run_program(KORVFW_SIM_PATH, {"m.json", "/T"}, dir.path());
    EXPECT_EQ(r.out, INVALID_PARAMETER);  // no target version
    EXPECT_EQ(r.status, 1);

    std::string endless;
    while (endless.size() < (1u << 20)) {
        endless += "FWVERSION1=0xFFFFFF [Cust SVID=";
    }
    write_file(
        dir / "korvfw.cfg",
        "[Customer]\n" + endless + "\n[Customer]\nFWVERSION1 = 0x120516\nFWVERSION2 = 0x000103\n");
    r = run_program(KORVFW_SIM_PATH, {"m.json", "/T"}, dir.path());
    EXPECT_EQ(r.out,
              "\n1 > Bus:0x03 Device:0x00 Function:0x00\nStart to check firmware version...\n"
              "PASS!\n\nCheck Finished!!!\n");
    EXPECT_EQ(r.status, 0);
}

// A broken machine file stops korvfw-sim with one line naming the problem and
// exit status 2; the tool does not run.
TEST(HostileMachineFile, EveryBrokenFileIsOneLineAndStatusTwo) {
    TempDir dir;
    const std::string ok =
        R"("bus": 3, "device": 0, "function": 0, "vendor_id": 1, "device_id": 2)";
    struct Case {
        std::string text;
        std::string problem;  // the start of the message after "korvfw-sim: m.json: "
    };
    const Case cases[] = {
        {noise(4096, 5), "not valid JSON: "},
        {"", "not valid JSON: "},
        {"{\"controllers\": [{" + ok, "not valid JSON: "},
        {"1E400", "not valid JSON: number overflow parsing '1E400'"},
        {"\"controllers\"", "the machine file must hold one JSON object"},
        {R"({"controllers": "all"})", "\"controllers\" must be a list"},
        {R"({"controllers": [{"bus": "three", "device": 0, "function": 0}]})",
         "controllers[0]: \"bus\" must be a number (0-255)"},
        {"{\"controllers\": [{" + ok + ", \"faults\": {\"write_protected\": \"yes\"}}]}",
         "controllers[0] (bus 3, device 0, function 0): \"faults.write_protected\" must be "
         "true or false"},
        {"{\"controllers\": [{" + ok + "}, {" + ok + "}]}",
         "controllers[1] (bus 3, device 0, function 0): controllers[0] is already at this "
         "location"},
    };
    for (const Case& c : cases) {
        write_file(dir / "m.json", c.text);
        const ProgramResult r = run_program(KORVFW_SIM_PATH, {"m.json", "/D"}, dir.path());
        EXPECT_EQ(r.status, 2) << c.problem;
        EXPECT_EQ(r.out, "") << c.problem;
        const std::string prefix = "korvfw-sim: m.json: " + c.problem;
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

}  // namespace
}  // namespace korvfw
