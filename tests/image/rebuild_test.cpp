// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/console.h"
#include "base/note.h"
#include "base/verbose.h"
#include "image/image.h"
#include "image/rebuild.h"
#include "oracle.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::concat;
using testing::oracle_crc;
using testing::oracle_image;
using testing::oracle_sum;
using testing::record;
using testing::sample_code;

// The prefix bytes match what record(0x90, ...) writes; without OVERRIDE_FLAG_SET the value is
// carried, but the cases below show nothing is appended for it.
RegisterOverride svid_entry(std::uint32_t value, bool set) {
    return {"SVID", {0xCC, 0x02, 0x90, 0xF3}, value, set ? OVERRIDE_FLAG_SET : 0u};
}
RegisterOverride ssid_entry(std::uint32_t value, bool set) {
    return {"SSID", {0xCC, 0x02, 0x92, 0xF3}, value, set ? OVERRIDE_FLAG_SET : 0u};
}

// Copies all IMAGE_BUFFER_SIZE bytes, so comparisons also check the tail after the image.
Bytes whole_buffer(const std::unique_ptr<std::uint8_t[]>& buffer) {
    return Bytes(buffer.get(), buffer.get() + IMAGE_BUFFER_SIZE);
}

// The expected buffer: the image, then zeros up to IMAGE_BUFFER_SIZE.
Bytes zero_padded(Bytes image) {
    image.resize(IMAGE_BUFFER_SIZE, 0);
    return image;
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file, and a file that cannot be opened gives no bytes; the extra parentheses
    // keep this a variable rather than a function declaration.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RebuildTest : public ::testing::Test {
  protected:
    // Each test gets console lines in sink_ and notes in notes_; TearDown undoes this and the
    // verbose level, so no test sees another's output or level.
    void SetUp() override {
        verbose_reset();
        console_set_sink(&sink_);
        note_set_sink(&notes_);
    }
    void TearDown() override {
        note_set_sink(nullptr);
        console_set_sink(nullptr);
        verbose_reset();
    }
    StringSink sink_;
    StringSink notes_;  // standard error
};

// The rebuilt buffer equals the oracle's image with the set records appended
// to the cfg table, then zeros; filler after the source image is dropped.
TEST_F(RebuildTest, AppendsTheSetOverridesByteForByte) {
    const Bytes existing = Bytes(12, 0x77);
    const Bytes code = sample_code(1500);
    // 300 bytes of 0xEE follow the image; the expected buffer has zeros there, so they must not be
    // carried over.
    const Bytes source = concat(oracle_image(existing, code, {1, 2, 3, 4}), Bytes(300, 0xEE));
    struct Case {
        const char* name;
        RegisterOverride overrides[2];
        Bytes records;
    };
    // The flag decides, not the value: the last case sets SSID to 0 and still gets its record, and
    // SVID's record comes before SSID's, in override order.
    const Case cases[] = {
        {"none", {svid_entry(0x5E2B, false), ssid_entry(0x7C30, false)}, {}},
        {"SSID only", {svid_entry(0x5E2B, false), ssid_entry(0x3C4D, true)}, record(0x92, 0x3C4D)},
        {"SVID only", {svid_entry(0x1A2B, true), ssid_entry(0x7C30, false)}, record(0x90, 0x1A2B)},
        {"both, full 32 bits and zero",
         {svid_entry(0x12345678, true), ssid_entry(0, true)},
         concat(Bytes{0xCC, 0x02, 0x90, 0xF3, 0x78, 0x56, 0x34, 0x12},
                Bytes{0xCC, 0x02, 0x92, 0xF3, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        const auto rebuilt =
            rebuild_image_with(source.data(), source.size(), c.overrides, 2, false);
        ASSERT_NE(rebuilt, nullptr) << c.name;
        EXPECT_EQ(whole_buffer(rebuilt),
                  zero_padded(oracle_image(concat(existing, c.records), code, {1, 2, 3, 4})))
            << c.name;
    }
}

TEST_F(RebuildTest, RebuildingARebuiltImageAppendsASecondSet) {
    const Bytes code = sample_code(400);
    const Bytes source = oracle_image({}, code);
    const RegisterOverride overrides[] = {svid_entry(0x1111, true), ssid_entry(0x2222, true)};
    const auto once = rebuild_image_with(source.data(), source.size(), overrides, 2, false);
    ASSERT_NE(once, nullptr);
    // The first result goes back in with the whole buffer length, zero tail and all; the expected
    // image shows the second pair after the first, not replacing it.
    const auto twice = rebuild_image_with(once.get(), IMAGE_BUFFER_SIZE, overrides, 2, false);
    ASSERT_NE(twice, nullptr);
    const Bytes set = concat(record(0x90, 0x1111), record(0x92, 0x2222));
    EXPECT_EQ(whole_buffer(twice), zero_padded(oracle_image(concat(set, set), code)));
}

TEST_F(RebuildTest, VerboseLinesGiveTheNewSumsAndCrcs) {
    const Bytes code = sample_code(200);
    const Bytes source = oracle_image({}, code);
    const RegisterOverride overrides[] = {svid_entry(0x1A2B, true), ssid_entry(0, false)};
    verbose_raise();
    ASSERT_NE(rebuild_image_with(source.data(), source.size(), overrides, 2, false), nullptr);
    // One 8-byte record makes cfg_len 16 + 8 = 24, hence the sum and CRC over the first 24 bytes
    // of the expected image.
    const Bytes expected = oracle_image(record(0x90, 0x1A2B), code);
    // Each value prints as at most 8 hex digits, so both lines fit in 128 bytes.
    char lines[128];
    std::snprintf(lines, sizeof lines,
                  "cfg table checksum %x CRC %x\ncode body checksum %x CRC %x\n",
                  oracle_sum(expected.data(), 24), oracle_crc(expected.data(), 24),
                  oracle_sum(code.data(), code.size()), oracle_crc(code.data(), code.size()));
    EXPECT_EQ(sink_.text, lines);
}

// L + 8n + C + 20 must fit 65,536 bytes; the source image must lie in its buffer.
TEST_F(RebuildTest, RefusesWhatDoesNotFit) {
    // Size is 16 + 8n + code + 20, the 20 being cfg sum 1, CRC 4, code length 2, tag 8, code sum 1
    // and CRC 4; one record fills the buffer exactly and two overshoot by 8 bytes.
    const std::size_t code_len = IMAGE_BUFFER_SIZE - 16 - 20 - 8;  // fits with one record exactly
    const Bytes source = oracle_image({}, sample_code(code_len));
    const RegisterOverride one[] = {svid_entry(1, true), ssid_entry(2, false)};
    const RegisterOverride two[] = {svid_entry(1, true), ssid_entry(2, true)};
    const auto fits = rebuild_image_with(source.data(), source.size(), one, 2, false);
    ASSERT_NE(fits, nullptr);
    // A buffer filled to its last byte still validates.
    EXPECT_EQ(validate_image(fits.get(), IMAGE_BUFFER_SIZE), STATUS_OK);

    verbose_raise();
    EXPECT_EQ(rebuild_image_with(source.data(), source.size(), two, 2, false), nullptr);
    EXPECT_EQ(sink_.text, "Image too large to rebuild\n");

    const Bytes small = oracle_image({}, sample_code(200));
    // Cut images: one byte short of the code CRC, 23 bytes (headers up to the code length but no
    // code) and 5 bytes (inside the cfg length field); each is refused.
    for (std::size_t length : {small.size() - 1, std::size_t{23}, std::size_t{5}}) {
        const Bytes cut(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(rebuild_image_with(cut.data(), cut.size(), one, 2, false), nullptr) << length;
    }
}

class NewFileTest : public RebuildTest {
  protected:
    // Constructed before SetUp runs, so every file the rebuild writes lands in a fresh folder that
    // is removed after the test.
    testing::TempFolder folder_;
};

// The worked example: SVID 0x1A2B, SSID 0x3C4D, NEWFILE 1.
TEST_F(NewFileTest, WorkedExampleSavesAValidFullBuffer) {
    const Bytes code = sample_code(2000);
    // 40 existing record bytes make cfg_len 56, so the two new records sit at offsets 56 to 71 and
    // cfg_len becomes 72.
    const Bytes source = oracle_image(Bytes(40, 0x31), code);
    const RegisterOverride overrides[] = {svid_entry(0x1A2B, true), ssid_entry(0x3C4D, true)};
    const auto rebuilt = rebuild_image_with(source.data(), source.size(), overrides, 2, true);
    ASSERT_NE(rebuilt, nullptr);
    const Bytes appended = {0xCC, 0x02, 0x90, 0xF3, 0x2B, 0x1A, 0x00, 0x00,
                            0xCC, 0x02, 0x92, 0xF3, 0x4D, 0x3C, 0x00, 0x00};
    EXPECT_EQ(Bytes(rebuilt.get() + 56, rebuilt.get() + 72), appended);
    // cfg_len is read back little-endian from bytes 4 and 5, just after the 4 lead bytes.
    EXPECT_EQ(rebuilt[4] | rebuilt[5] << 8, 56 + 16);

    const Bytes saved = read_file("korvfw.new");
    // The file holds the whole buffer, zero tail included, not only the image.
    ASSERT_EQ(saved.size(), IMAGE_BUFFER_SIZE);
    EXPECT_EQ(saved, whole_buffer(rebuilt));
    EXPECT_EQ(validate_image(saved.data(), saved.size()), STATUS_OK);
    // Only the result is left in the folder, no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

TEST_F(NewFileTest, WithoutTheSwitchNothingIsWrittenEvenVerbose) {
    const Bytes source = oracle_image({}, sample_code(200));
    const RegisterOverride overrides[] = {svid_entry(1, true), ssid_entry(2, true)};
    verbose_raise();
    ASSERT_NE(rebuild_image_with(source.data(), source.size(), overrides, 2, false), nullptr);
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

// The tool runs as root: a link planted at the name is replaced, not written through.
TEST_F(NewFileTest, PlantedLinkIsReplacedAndItsTargetLeftAlone) {
    { std::ofstream("precious") << "keep me"; }
    // Before the rebuild korvfw.new is a link to precious, so writing through it would change
    // precious.
    fs::create_symlink("precious", "korvfw.new");
    const Bytes source = oracle_image({}, sample_code(200));
    const RegisterOverride overrides[] = {svid_entry(1, true), ssid_entry(2, false)};
    const auto rebuilt = rebuild_image_with(source.data(), source.size(), overrides, 2, true);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(read_file("precious"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_FALSE(fs::is_symlink("korvfw.new"));
    EXPECT_EQ(read_file("korvfw.new"), whole_buffer(rebuilt));
    // Two entries, precious and the new regular korvfw.new: no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 2);
}

TEST_F(NewFileTest, ExistingFileIsReplacedWhole) {
    { std::ofstream("korvfw.new") << std::string(100000, 'x'); }
    const Bytes source = oracle_image({}, sample_code(200));
    // Neither override is set, yet korvfw.new is still written.
    const RegisterOverride overrides[] = {svid_entry(1, false), ssid_entry(2, false)};
    const auto rebuilt = rebuild_image_with(source.data(), source.size(), overrides, 2, true);
    ASSERT_NE(rebuilt, nullptr);
    // The earlier file is longer than the buffer, so equal contents show no tail of it survives.
    EXPECT_EQ(read_file("korvfw.new"), whole_buffer(rebuilt));
}

// A name that cannot be replaced: the message, the buffer still returned, and
// no temporary file left behind. A folder is not a file a save may replace,
// so it stays, and standard error says so.
TEST_F(NewFileTest, FailedSaveStillReturnsTheBuffer) {
    // A folder with something inside cannot be removed or renamed over by a plain file.
    fs::create_directories("korvfw.new/inside");
    const Bytes source = oracle_image({}, sample_code(200));
    const RegisterOverride overrides[] = {svid_entry(1, true), ssid_entry(2, false)};
    verbose_raise();
    const auto rebuilt = rebuild_image_with(source.data(), source.size(), overrides, 2, true);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(sink_.text.find("Fail to open korvfw.new\n"), std::string::npos) << sink_.text;
    EXPECT_TRUE(fs::is_directory("korvfw.new"));
    // One entry, the folder itself: no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(notes_.text,
              "korvfw: korvfw.new could not be written (Is a directory); the korvfw.new already "
              "there is not a regular file of this user and was left alone: it does not hold this "
              "run's image\n");
}

// A save that fails on a full disk (here: a file size limit) must not leave a
// korvfw.new of an earlier run, with other IDs, for a line script to pick up:
// a regular file of this user is removed, anything else is left alone, and
// standard error says which. Standard output is what it always was.
TEST_F(NewFileTest, FailedSaveRemovesTheNewFileOfAnEarlierRun) {
    struct Case {
        const char* name;
        bool other_owner;
        const char* note;
    };
    const Case cases[] = {
        {"earlier file of this user", false,
         "korvfw: korvfw.new could not be written (File too large); the korvfw.new of an "
         "earlier run was removed\n"},
        {"earlier file of another user", true,
         "korvfw: korvfw.new could not be written (File too large); the korvfw.new already "
         "there is not a regular file of this user and was left alone: it does not hold this "
         "run's image\n"},
        {"no earlier file", false, "korvfw: korvfw.new could not be written (File too large)\n"},
    };
    const Bytes source = oracle_image({}, sample_code(200));
    const RegisterOverride overrides[] = {svid_entry(1, true), ssid_entry(2, false)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::geteuid() != 0) {
            continue;  // only root can give a file away
        }
        notes_.text.clear();
        sink_.text.clear();
        // The other two cases start with a small korvfw.new standing for an earlier run's image.
        if (std::string(c.name) != "no earlier file") {
            { std::ofstream("korvfw.new") << "an image with other IDs"; }
            if (c.other_owner) {
                // Gives the file to another user, so it no longer counts as this user's.
                ASSERT_EQ(::chown("korvfw.new", 65534, 65534), 0);
            }
        }
        // Writes past 4 KiB fail with EFBIG instead of raising SIGXFSZ.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 4096;
        // Ignored before the limit drops, so no write in between can be stopped by the signal;
        // old_handler keeps the earlier handler for restoring.
        void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto rebuilt = rebuild_image_with(source.data(), source.size(), overrides, 2, true);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // Limit and handler are restored before any ASSERT, which would return early and leave
        // later cases and tests under the 4 KiB limit.
        std::signal(SIGXFSZ, old_handler);

        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(notes_.text, c.note);
        // The failure reaches only the notes; nothing about korvfw.new goes to sink_.
        EXPECT_EQ(sink_.text.find("korvfw.new"), std::string::npos) << sink_.text;
        // Only the other user's file survives the failed save.
        EXPECT_EQ(fs::exists("korvfw.new"), c.other_owner);
        // Removing what is left lets the next case start in an empty folder.
        fs::remove("korvfw.new");
        EXPECT_TRUE(fs::is_empty(folder_.path()));
    }
}

}  // namespace
}  // namespace korvfw
