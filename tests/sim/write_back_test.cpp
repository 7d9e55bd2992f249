// SPDX-License-Identifier: Apache-2.0
// What a run changed goes back to its files: whole-file replacement through a
// renamed temporary, only changed flashes, running versions kept in the
// machine file, and failures that name the file and set the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "image_builder.h"
#include "mailbox/mailbox.h"
#include "platform/clock.h"
#include "platform/port_io.h"
#include "sim/korvfw-sim/sim_main.h"
#include "sim/machine_file/machine_file.h"
#include "sim/machine_file/write_back.h"
#include "support/temp_dir.h"

namespace korvfw::sim {
namespace {

using korvfw::test::read_file;
using korvfw::test::TempDir;
using korvfw::test::write_file;

std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, ReplacesTheNameWholeAndLeavesNoTemporary) {
    TempDir dir;
    write_file(dir / "target.bin", "old contents, longer than the new");
    ::chmod((dir / "target.bin").c_str(), 0640);
    write_file(dir / "elsewhere.bin", "kept");
    std::filesystem::create_symlink(dir / "elsewhere.bin", dir / "link.bin");
    std::string error;

    ASSERT_TRUE(replace_file(dir / "target.bin", "new", 3, error)) << error;
    EXPECT_EQ(read_file(dir / "target.bin"), "new");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "target.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);  // the replaced file's permissions

    // A link is replaced by the file, never written through.
    ASSERT_TRUE(replace_file(dir / "link.bin", "abc", 3, error)) << error;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.bin"));
    EXPECT_EQ(read_file(dir / "link.bin"), "abc");
    EXPECT_EQ(read_file(dir / "elsewhere.bin"), "kept");

    ASSERT_TRUE(replace_file(dir / "fresh.bin", "", 0, error)) << error;
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"elsewhere.bin", "fresh.bin", "link.bin", "target.bin"}));

    // A folder that does not exist: an error, and nothing is left behind.
    EXPECT_FALSE(replace_file(dir / "none" / "f.bin", "x", 1, error));
    EXPECT_EQ(error, "No such file or directory");
    // A folder in the way of the name: the temporary is removed again.
    std::filesystem::create_directory(dir / "busy");
    write_file(dir / "busy" / "inside", "x");
    EXPECT_FALSE(replace_file(dir / "busy", "x", 1, error));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"busy", "elsewhere.bin", "fresh.bin",
                                                             "link.bin", "target.bin"}));
}

TEST(FlashDiffers, ComparesWithTheFileAsItWasLoaded) {
    TempDir dir;
    std::vector<std::uint8_t> flash(0x30000, 0xFF);
    EXPECT_FALSE(flash_differs_from_file(flash, dir / "missing.bin"));  // an erased chip
    flash[0x2FFFF] = 0x00;
    EXPECT_TRUE(flash_differs_from_file(flash, dir / "missing.bin"));

    // A shorter file was padded with 0xFF.
    write_file(dir / "short.bin", std::string(0x10001, '\x00'));
    std::fill(flash.begin(), flash.end(), 0xFF);
    std::fill(flash.begin(), flash.begin() + 0x10001, 0x00);
    EXPECT_FALSE(flash_differs_from_file(flash, dir / "short.bin"));
    flash[0x20000] = 0x7F;
    EXPECT_TRUE(flash_differs_from_file(flash, dir / "short.bin"));
    flash[0x20000] = 0xFF;
    flash[0x10000] = 0x01;
    EXPECT_TRUE(flash_differs_from_file(flash, dir / "short.bin"));

    // A pipe put at the name during the run (no writer: opening it to read
    // would wait for ever) or a folder differs at once, and is replaced.
    ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    EXPECT_TRUE(flash_differs_from_file(flash, dir / "pipe.bin"));
    std::filesystem::create_directory(dir / "folder.bin");
    EXPECT_TRUE(flash_differs_from_file(flash, dir / "folder.bin"));
}

TEST(RunningVersions, AreSetInTheMachineFileKeepingEverythingElse) {
    const std::string text = R"({"controllers": [
        {"bus": 3, "device": 0, "function": 0, "vendor_id": "0x5E2B", "device_id": 31792,
         "running_version": "120516_00_01_03", "flash_part": "MX25L1021E"},
        {"device": 0, "bus": 4, "function": 0, "vendor_id": 1, "device_id": 2,
         "faults": {"write_protected": false}}]})";
    std::string out, error;
    ASSERT_TRUE(set_running_versions(
        text,
        {{0, {{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}}, {1, {{0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03}}}},
        out, error))
        << error;
    EXPECT_EQ(out, R"({
  "controllers": [
    {
      "bus": 3,
      "device": 0,
      "function": 0,
      "vendor_id": "0x5E2B",
      "device_id": 31792,
      "running_version": "120516_00_01_04",
      "flash_part": "MX25L1021E"
    },
    {
      "device": 0,
      "bus": 4,
      "function": 0,
      "vendor_id": 1,
      "device_id": 2,
      "faults": {
        "write_protected": false
      },
      "running_version": "abcdef_01_02_03"
    }
  ]
}
)");
    // The result reads back as the same machine with the new versions.
    MachineSetup setup;
    ASSERT_TRUE(parse_machine(out, ".", setup, error)) << error;
    EXPECT_EQ(setup.controllers[1].running_version,
              (FirmwareVersion{{0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03}}));
}

// A stand-in for the tool: sends `fake_commands` to the controller at bus 3
// through the raw ports and returns `fake_status`. Like the tool, it does not
// wait for its last command to be taken.
std::vector<MailboxCommand> fake_commands;
int fake_status = 0;

void post_phase(std::uint32_t low, std::uint32_t high) {
    PortIo& io = port_io();
    constexpr std::uint32_t FUNCTION = 0x80030000u;
    for (int i = 0; i < 1000000; ++i) {
        io.port_out32(0xCF8, FUNCTION | 0xE0);
        if ((io.port_in8(0xCFC) & 0x02) == 0) {
            break;
        }
    }
    io.port_out32(0xCF8, FUNCTION | 0xF8);
    io.port_out32(0xCFC, low);
    io.port_out32(0xCF8, FUNCTION | 0xFC);
    io.port_out32(0xCFC, high);
    io.port_out32(0xCF8, FUNCTION | 0xE0);
    io.port_out8(0xCFC, 0x02);
}

int fake_tool(int, char**, HardwareGate) {
    for (const MailboxCommand& c : fake_commands) {
        post_phase(command_header(c), c.parameter);
        post_phase(c.data_low, c.data_high);
    }
    return fake_status;
}

int run_sim(const std::filesystem::path& machine_file, std::string& err) {
    std::string words[] = {"korvfw-sim", machine_file.string(), "/U"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    std::ostringstream stream;
    std::ostringstream out;
    int status = sim_main(3, argv, &fake_tool, stream, out);
    err = stream.str();
    return status;
}

const MailboxCommand ACTIVATE_1{0x23, 0x04, 1, 0xF340, 0x02, 0};
const MailboxCommand ACTIVATE_2{0x23, 0x04, 1, 0xF342, 0x01, 0};
// One 4 KiB sector at 0 (MX25X512X's parameter block).
const MailboxCommand ERASE_SECTOR_0{0x30, 0x10, 1, 0, 0x0160009F, 0xC2162010};

std::string image_file(const char* version) {
    korvimg::ImageRecipe recipe;
    korvimg::parse_version(version, recipe.version);
    recipe.pad_to = 0x10000;
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_TRUE(korvimg::build_image(recipe, image, error)) << error;
    return std::string(image.begin(), image.end());
}

ino_t inode(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

FirmwareVersion version_in(const std::filesystem::path& machine_file) {
    MachineSetup setup;
    std::string error;
    EXPECT_TRUE(load_machine_file(machine_file, setup, error)) << error;
    return setup.controllers.at(0).running_version;
}

class WriteBack : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_commands.clear();
        fake_status = 0;
    }
    TempDir dir_;
};

TEST_F(WriteBack, TheLastPostedActivationIsCarriedOutAndItsVersionKept) {
    write_file(dir_ / "flash.bin", image_file("120516_00_01_04"));
    write_file(dir_ / "m.json", R"({"controllers": [{"bus": 3, "device": 0, "function": 0,
        "vendor_id": "0x5E2B", "device_id": "0x7C30", "running_version": "120516_00_01_03",
        "flash_part": "MX25X512X", "flash_file": "flash.bin"}]})");
    const ino_t flash_before = inode(dir_ / "flash.bin");
    fake_commands = {ACTIVATE_1, ACTIVATE_2};
    std::string err;
    EXPECT_EQ(run_sim(dir_ / "m.json", err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(version_in(dir_ / "m.json"), (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}));
    EXPECT_EQ(inode(dir_ / "flash.bin"), flash_before);  // unchanged, so not rewritten
    EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"flash.bin", "m.json"}));
}

TEST_F(WriteBack, ARunThatChangesNothingWritesNothing) {
    const std::string machine = R"({"controllers": [{"bus": 3, "device": 0, "function": 0,
        "vendor_id": "0x5E2B", "device_id": "0x7C30", "flash_part": "MX25X512X",
        "flash_file": "absent.bin"}]})";
    write_file(dir_ / "m.json", machine);
    // Erasing an erased chip and an activation of no valid image change nothing.
    fake_commands = {ERASE_SECTOR_0, ACTIVATE_1, ACTIVATE_2};
    std::string err;
    EXPECT_EQ(run_sim(dir_ / "m.json", err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(dir_ / "m.json"), machine);  // not even reformatted
    EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"m.json"}));
}

TEST_F(WriteBack, AnErasedImageLeavesTheRunningVersionInTheMachineFile) {
    // No running_version: the controller runs the image of section 1. Erasing
    // it without activation keeps that firmware running, so the file must now say so.
    write_file(dir_ / "flash.bin", image_file("120516_00_01_03"));
    write_file(dir_ / "m.json", R"({"controllers": [{"bus": 3, "device": 0, "function": 0,
        "vendor_id": "0x5E2B", "device_id": "0x7C30", "flash_part": "MX25X512X",
        "flash_file": "flash.bin"}]})");
    fake_commands = {ERASE_SECTOR_0};
    fake_status = 1;
    std::string err;
    EXPECT_EQ(run_sim(dir_ / "m.json", err), 1);
    EXPECT_EQ(err, "");
    const std::string flash = read_file(dir_ / "flash.bin");
    ASSERT_EQ(flash.size(), 0x10000u);
    EXPECT_EQ(flash.substr(0, 0x1000), std::string(0x1000, '\xFF'));
    EXPECT_EQ(version_in(dir_ / "m.json"), (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}}));
}

// A flash file name whose write-back cannot be made: the temporary
// ".NAME.XXXXXX" beside it is longer than a file name may be.
const std::string LONG_NAME(250, 'f');

TEST_F(WriteBack, AFailedWriteBackNamesTheFileAndEndsWithStatusTwo) {
    write_file(dir_ / "m.json", R"({"controllers": [{"bus": 3, "device": 0, "function": 0,
        "vendor_id": "0x5E2B", "device_id": "0x7C30", "flash_part": "MX25X512X",
        "flash_file": ")" + LONG_NAME +
                                    R"("}]})");
    fake_commands = {{0x11, 0x10, 0, 0, 0, 0}, {0x1F, 0x10, 4, 0, 0x12345678, 0}};
    std::string err;
    EXPECT_EQ(run_sim(dir_ / "m.json", err), SIM_EXIT_WRITE_BACK);
    EXPECT_EQ(
        err, "korvfw-sim: " + (dir_ / LONG_NAME).string() + ": cannot write: File name too long\n");
}

// An image of the smallest code body, unpadded.
std::string small_image(const char* version) {
    korvimg::ImageRecipe recipe;
    korvimg::parse_version(version, recipe.version);
    recipe.code_size = korvimg::MIN_CODE_SIZE;
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_TRUE(korvimg::build_image(recipe, image, error)) << error;
    return std::string(image.begin(), image.end());
}

// The commands that program `image` from address 0 into an erased chip.
std::vector<MailboxCommand> program_commands(const std::string& image) {
    std::vector<MailboxCommand> commands = {{0x11, 0x10, 0, 0, 0, 0}};
    for (std::size_t at = 0; at < image.size(); at += 8) {
        std::uint8_t chunk[8] = {};
        const std::size_t count = std::min<std::size_t>(8, image.size() - at);
        std::memcpy(chunk, image.data() + at, count);
        const bool last = at + 8 >= image.size();
        commands.push_back({static_cast<std::uint8_t>(last ? 0x1F : 0x1E), 0x10,
                            static_cast<std::uint16_t>(count), static_cast<std::uint32_t>(at),
                            load_le32(chunk), load_le32(chunk + 4)});
    }
    return commands;
}

// The machine file never names a version that its flash files do not hold:
// when a flash file cannot be written, the machine file is left as it was,
// even though the run activated a new image.
TEST_F(WriteBack, AFailedFlashWriteLeavesTheMachineFileAlone) {
    const std::string machine = R"({"controllers": [{"bus": 3, "device": 0, "function": 0,
        "vendor_id": "0x5E2B", "device_id": "0x7C30", "running_version": "120516_00_01_03",
        "flash_part": "MX25X512X", "flash_file": ")" +
                                LONG_NAME + R"("}]})";
    write_file(dir_ / "m.json", machine);
    const std::string image = small_image("120516_00_01_04");
    fake_commands = program_commands(image);
    fake_commands.push_back(ACTIVATE_1);
    fake_commands.push_back(ACTIVATE_2);
    std::string err;
    EXPECT_EQ(run_sim(dir_ / "m.json", err), SIM_EXIT_WRITE_BACK);
    EXPECT_EQ(
        err, "korvfw-sim: " + (dir_ / LONG_NAME).string() + ": cannot write: File name too long\n");
    EXPECT_EQ(read_file(dir_ / "m.json"), machine);

    // The same run with a flash file that can be written keeps both.
    write_file(dir_ / "m.json", R"({"controllers": [{"bus": 3, "device": 0, "function": 0,
        "vendor_id": "0x5E2B", "device_id": "0x7C30", "running_version": "120516_00_01_03",
        "flash_part": "MX25X512X", "flash_file": "flash.bin"}]})");
    EXPECT_EQ(run_sim(dir_ / "m.json", err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(dir_ / "flash.bin").substr(0, image.size()), image);
    EXPECT_EQ(version_in(dir_ / "m.json"), (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}));
}

// A chip without flash_file is loaded erased on every run, so its image
// gives no version then: a version that activation set is kept in the
// machine file, whether or not the file named one before.
TEST_F(WriteBack, AnActivatedVersionOfAChipWithoutFlashFileIsKept) {
    for (const char* version_key : {"", R"("running_version": "120516_00_01_03",)"}) {
        SCOPED_TRACE(version_key);
        write_file(dir_ / "m.json", std::string(R"({"controllers": [{"bus": 3, "device": 0,
            "function": 0, "vendor_id": "0x5E2B", "device_id": "0x7C30", )") +
                                        version_key + R"("flash_part": "MX25X512X"}]})");
        const std::string image = small_image("120516_00_01_04");
        fake_commands = program_commands(image);
        fake_commands.push_back(ACTIVATE_1);
        fake_commands.push_back(ACTIVATE_2);
        std::string err;
        EXPECT_EQ(run_sim(dir_ / "m.json", err), 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(version_in(dir_ / "m.json"),
                  (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}));
        EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"m.json"}));
    }
}

}  // namespace
}  // namespace korvfw::sim
