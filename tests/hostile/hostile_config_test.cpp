// SPDX-License-Identifier: Apache-2.0
// korvfw.cfg as hostile input, read by load_config directly: noise of every
// byte value, and names that are no regular file and would block or never
// end if read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/temp_folder.h"
#include "support/samples.h"

namespace korvfw {
namespace {

using testing::TempFolder;

using test::noise;

class HostileConfig : public ::testing::Test {
  protected:
    void SetUp() override { config_reset(); }
    void TearDown() override { config_reset(); }
    TempFolder folder_;
};

// A MiB of noise (NULs, lone CRs, brackets and all, but no Ctrl-Z, so all of
// it is read) leaves the reader able to read the settings that follow.
TEST_F(HostileConfig, SettingsAfterAMebibyteOfNoiseStillCount) {
    std::string bytes = noise(1 << 20, 7);
    for (char& c : bytes) {
        if (c == '\x1A') {
            c = ' ';
        }
    }
    TempFolder::write_file("korvfw.cfg", bytes + "\n[Customer]\nSVID=0x4242\n");
    EXPECT_EQ(load_config(), 1);
    EXPECT_EQ(config_svid(), 0x4242);
}

// With its Ctrl-Z bytes the same noise ends at the first of them: read, and
// whatever it set, no crash.
TEST_F(HostileConfig, NoiseWithCtrlZIsReadUpToIt) {
    TempFolder::write_file("korvfw.cfg", noise(1 << 20, 7) + "\n[Customer]\nSVID=0x4242\n");
    EXPECT_EQ(load_config(), 1);
    EXPECT_NE(config_svid(), 0x4242);
}

// A pipe would block the reader and a device would never end: both count as
// no file.
TEST_F(HostileConfig, PipeAndDeviceCountAsNoFile) {
    ASSERT_EQ(mkfifo("korvfw.cfg", 0600), 0);
    EXPECT_EQ(load_config(), 0);
    std::filesystem::remove("korvfw.cfg");
    std::filesystem::create_symlink("/dev/zero", "korvfw.cfg");
    EXPECT_EQ(load_config(), 0);
    EXPECT_EQ(config_svid(), 0x5E2B);
}

}  // namespace
}  // namespace korvfw
