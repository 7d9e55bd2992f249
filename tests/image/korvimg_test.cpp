// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "image_builder.h"
#include "oracle.h"

namespace korvfw {
namespace {

using testing::Bytes;
using testing::concat;
using testing::oracle_image;
using testing::record;
using testing::sample_code;

// The builder's output, rebuilt by the oracle from its own code bytes.
TEST(ImageBuilder, MakesTheImageTheOracleMakes) {
    korvimg::ImageRecipe recipe;
    // The 12 hex digits become the six version bytes 0x12 0x05 0x16 0x00 0x01 0x04, checked at
    // code offsets 128-133 below.
    ASSERT_TRUE(korvimg::parse_version("120516_00_01_04", recipe.version));
    recipe.code_size = 300;
    recipe.seed = 99;
    recipe.svid = 0x1A2B;
    recipe.ssid = 0x3C4D;
    recipe.pad_to = 0x10000;
    Bytes out;
    std::string error;
    ASSERT_TRUE(korvimg::build_image(recipe, out, error)) << error;
    ASSERT_EQ(out.size(), 0x10000u);

    // Two 8-byte records make cfg_len 32, and the code follows the sum byte, 4 CRC bytes and 2
    // code_len bytes.
    const std::size_t code_start = 32 + 7;
    const Bytes code(out.begin() + code_start, out.begin() + code_start + 300);
    EXPECT_EQ(Bytes(code.begin() + 128, code.begin() + 134),
              Bytes({0x12, 0x05, 0x16, 0x00, 0x01, 0x04}));
    // The SVID goes in a record of type 0x90 and the SSID in one of type 0x92, in that order.
    const Bytes expected = oracle_image(concat(record(0x90, 0x1A2B), record(0x92, 0x3C4D)), code);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
    // Every byte past the image, up to pad_to, is 0xFF.
    EXPECT_EQ(Bytes(out.begin() + expected.size(), out.end()),
              Bytes(out.size() - expected.size(), 0xFF));

    Bytes again;
    ASSERT_TRUE(korvimg::build_image(recipe, again, error));
    EXPECT_EQ(again, out);  // the seed alone decides the code bytes
}

TEST(ImageBuilder, RefusesWhatItCannotMake) {
    Bytes out;
    std::string error;
    korvimg::ImageRecipe recipe;
    // 133 code bytes cannot hold the version at offsets 128-133.
    recipe.code_size = 133;
    EXPECT_FALSE(korvimg::build_image(recipe, out, error));
    recipe.code_size = 200;
    // A pad_to smaller than the image is refused as well, and out stays empty after both refusals.
    recipe.pad_to = 100;
    EXPECT_FALSE(korvimg::build_image(recipe, out, error));
    EXPECT_TRUE(out.empty());

    FirmwareVersion version{};
    // Refused: 11 digits, a non-hex digit, an underscore out of place, and 13 digits.
    for (const char* bad :
         {"12051600010", "120516_00_01_0g", "12_0516_00_01_04", "1205160001045"}) {
        EXPECT_FALSE(korvimg::parse_version(bad, version)) << bad;
    }
    // Twelve digits without underscores, in mixed case, are accepted; version_text prints them
    // lower-case with underscores before each of the last three bytes.
    ASSERT_TRUE(korvimg::parse_version("abCDef010203", version));
    EXPECT_EQ(version_text(version), "abcdef_01_02_03");
}

struct ToolRun {
    int status;
    std::string out;
};

// Runs the tool through the shell and returns its standard output and exit status, or -1 if it did
// not exit normally; standard error goes to stderr.txt for errors() to read.
ToolRun korvimg(const std::string& arguments) {
    // Bounded: a run that would wait for ever ends with timeout's status 124.
    const std::string command =
        "timeout 20 " + std::string(KORVIMG_PATH) + " " + arguments + " 2>stderr.txt";
    FILE* pipe = ::popen(command.c_str(), "r");
    ToolRun run{-1, ""};
    char chunk[4096];
    std::size_t got;
    // Output is read to its end before pclose, which waits for the process and returns its wait
    // status.
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        run.out.append(chunk, got);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string errors() {
    // Returns the standard error of the latest korvimg run; the extra parentheses keep the line
    // from being parsed as a function declaration.
    std::ifstream in("stderr.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const char* name, const Bytes& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the tool reads it.
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

class KorvimgTest : public ::testing::Test {
  protected:
    testing::TempFolder folder_;
};

TEST_F(KorvimgTest, MadeImageReadsBackValid) {
    // The SSID is given without 0x yet is read as hex 0x3c4d, as the info lines below show.
    const ToolRun made = korvimg(
        "make -o fw.bin --fw-version 120516_00_01_04 --code-size 0x200 --svid 0x1A2B --ssid 3c4d "
        "--pad-to 65536");
    ASSERT_EQ(made.status, 0) << errors();
    const ToolRun info = korvimg("info fw.bin");
    EXPECT_EQ(info.status, 0) << info.out;
    // 564 bytes are the 32-byte cfg table, 20 more and 512 code bytes, leaving 65536 - 564 = 64972
    // bytes of padding; the two records sit at 0x10 and 0x18.
    for (const char* expected :
         {"cfg_len     0x0020 (32)\n", "code_len    0x0200 (512)\n",
          "version     120516_00_01_04\n", "  at 0x0010 SVID 0x00001a2b\n",
          "  at 0x0018 SSID 0x00003c4d\n", "subsystem vendor ID 0x1a2b\n",
          "subsystem ID        0x3c4d\n",
          "image       564 bytes; 64972 bytes follow it in the file\n", "result      valid\n"}) {
        EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;
    }
    // A valid image must show no MISMATCH anywhere in the report.
    EXPECT_EQ(info.out.find("MISMATCH"), std::string::npos) << info.out;
}

// info names the first check that fails, in the order korvfw checks.
TEST_F(KorvimgTest, InfoNamesTheFirstFailingCheck) {
    const Bytes good = oracle_image(record(0x90, 0x1234), sample_code(300));
    const std::size_t cfg_len = 24;
    // The trailer starts at 24 + 7 + 300 = 331: signature 331-338, code sum 339, code CRC 340-343.
    const std::size_t trailer = cfg_len + 7 + 300;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* result;
    };
    Bytes wrong_signature = good, wrong_sum = good, wrong_crc = good, long_code = good,
          wrong_trailer = good, wrong_code_crc = good, long_cfg = good, short_cfg = good;
    // Byte 6 is the first signature byte.
    wrong_signature[6] = 'k';
    ++wrong_sum[cfg_len];
    wrong_crc[cfg_len + 1] ^= 1;
    // A high byte of 0xFF makes cfg_len 0xFF18, past the file's end; 15 in short_cfg ends the
    // table inside its 16-byte header.
    long_cfg[5] = 0xFF;
    short_cfg[4] = 15;
    short_cfg[5] = 0;
    // A code_len high byte of 0xFF points past the file.
    long_code[cfg_len + 6] = 0xFF;
    wrong_trailer[trailer] = 'k';
    // trailer + 9 is the first byte of the code CRC.
    wrong_code_crc[trailer + 9] ^= 1;
    // Each case damages one thing, so the first failing check named is that one; a truncated file
    // is caught at code_len, and a 133-byte code body passes every checksum and fails only at the
    // version.
    const Case cases[] = {
        {"empty", {}, "signature (file too short)"},
        {"signature", wrong_signature, "signature"},
        {"cfg_len", long_cfg, "cfg_len (points past the end of the file)"},
        {"short cfg_len", short_cfg, "cfg_len (shorter than the 16-byte cfg header)"},
        {"cfg sum and CRC", concat(wrong_sum, {}), "cfg table checksum"},
        {"cfg CRC", wrong_crc, "cfg table CRC"},
        {"code_len", long_code, "code_len (points past the end of the file)"},
        {"truncated", Bytes(good.begin(), good.end() - 1),
         "code_len (points past the end of the file)"},
        {"trailer", wrong_trailer, "trailer"},
        {"code CRC", wrong_code_crc, "code body CRC"},
        {"short code", oracle_image({}, sample_code(133)),
         "version (code body shorter than 134 bytes)"},
    };
    for (const Case& c : cases) {
        write_file("damaged.bin", c.bytes);
        const ToolRun info = korvimg("info damaged.bin");
        // info exits 1 for an image it finds invalid.
        EXPECT_EQ(info.status, 1) << c.name << "\n" << info.out;
        EXPECT_NE(info.out.find(std::string("result      invalid: ") + c.result + "\n"),
                  std::string::npos)
            << c.name << "\n"
            << info.out;
    }
}

TEST_F(KorvimgTest, UsageErrorsExitTwoWithAMessage) {
    // Each run lacks a subcommand, a file or an output name, or gives an unknown subcommand, a
    // malformed version, a code size below 134, an SVID too large or a pad-to too small.
    for (const char* arguments :
         {"", "frobnicate", "info", "info missing.bin", "make", "make -o x.bin --fw-version 1.2.3",
          "make -o x.bin --code-size 100", "make -o x.bin --svid 0x123456789",
          "make -o x.bin --pad-to 10"}) {
        const ToolRun run = korvimg(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_FALSE(errors().empty()) << arguments;
    }
    // No refused make may leave x.bin behind.
    EXPECT_FALSE(std::filesystem::exists("x.bin"));
}

// info reads only a regular file, and never waits on anything else; make
// replaces its output whole, never through a link. Each error names the file
// and the reason.
TEST_F(KorvimgTest, FilesAreOpenedSafelyAndErrorsSayWhy) {
    // Opening a FIFO for reading blocks until a writer opens it; with none, a tool that opened it
    // would wait until timeout ended it with status 124, not 2.
    ASSERT_EQ(::mkfifo("pipe.bin", 0600), 0);
    std::filesystem::create_directory("folder");
    struct Case {
        const char* arguments;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"info pipe.bin", 2, "korvimg: pipe.bin: not a regular file\n"},
        {"info folder", 2, "korvimg: folder: not a regular file\n"},
        {"info missing.bin", 2, "korvimg: missing.bin: No such file or directory\n"},
        {"make -o no-folder/fw.bin", 1,
         "korvimg make: cannot write no-folder/fw.bin: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = korvimg(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        EXPECT_EQ(errors(), c.error) << c.arguments;
    }

    write_file("target.bin", Bytes{1, 2, 3});
    std::filesystem::create_symlink("target.bin", "link.bin");
    // make must replace link.bin itself with a regular file: writing through the link would change
    // target.bin from its 3 bytes.
    ASSERT_EQ(korvimg("make -o link.bin").status, 0) << errors();
    EXPECT_FALSE(std::filesystem::is_symlink("link.bin"));
    EXPECT_EQ(std::filesystem::file_size("target.bin"), 3u);
    // Defaults alone make an image that info calls valid.
    EXPECT_EQ(korvimg("info link.bin").status, 0);
}

// An image longer than a flash section validates, but korvfw /U refuses it:
// so does info, naming why. (make never writes one: the builder does, for tests.)
TEST_F(KorvimgTest, InfoRefusesAnImageNoFlashSectionCanHold) {
    korvimg::ImageRecipe recipe;
    // 65501 code bytes, a 16-byte cfg table and 20 more make 65537 bytes, one over 64 KiB;
    // build_image allows this size, though make refuses it.
    recipe.code_size = 65501;
    Bytes big;
    std::string error;
    ASSERT_TRUE(korvimg::build_image(recipe, big, error)) << error;
    write_file("big.bin", big);
    const ToolRun info = korvimg("info big.bin");
    // The image itself validates, yet info exits 1 for its size.
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.out.find("image       65537 bytes; 0 bytes follow it in the file\n"
                            "            no 64 KiB flash section can hold it\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("result      invalid: image size (larger than a 64 KiB flash "
                            "section)\n"),
              std::string::npos)
        << info.out;
}

// A valid image in a file larger than the largest flash part: korvfw /U
// refuses the file before reading it, and so does info, with the settings or
// without them.
TEST_F(KorvimgTest, InfoRefusesAFileLargerThanTheLargestFlashPart) {
    korvimg::ImageRecipe recipe;
    // 524288 bytes is the largest file info accepts; one more 0xFF byte makes over.bin too large
    // while its image stays the same.
    recipe.pad_to = 524288;
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(korvimg::build_image(recipe, bytes, error)) << error;
    write_file("fits.bin", bytes);
    bytes.push_back(0xFF);
    write_file("over.bin", bytes);

    EXPECT_EQ(korvimg("info fits.bin").status, 0);
    const ToolRun bare = korvimg("info over.bin");
    EXPECT_EQ(bare.status, 1) << bare.out;
    EXPECT_EQ(bare.out.find("MISMATCH"), std::string::npos) << bare.out;  // the image is sound
    EXPECT_TRUE(bare.out.ends_with(
        "file size   larger than the largest flash part (524288 bytes): /U refuses it\n"
        "result      invalid: file size (larger than the largest flash part)\n"))
        << bare.out;
    // With --config given, info reports the settings as not read, since the file size is refused
    // first.
    const ToolRun with_settings = korvimg("info --config none.cfg over.bin");
    EXPECT_EQ(with_settings.status, 1) << with_settings.out;
    EXPECT_TRUE(with_settings.out.ends_with(
        "settings    not read: /U refuses a file larger than the largest flash part (524288 "
        "bytes) first\n"
        "result      invalid: file size (larger than the largest flash part)\n"))
        << with_settings.out;
}

// make writes only what info calls valid (and korvfw /U accepts): right at
// each bound the image is written and valid, one byte over it is a usage
// error that says why, and nothing is written.
TEST_F(KorvimgTest, MakeRangesAllowOnlyWhatAFlashSectionHolds) {
    struct Case {
        const char* arguments;
        bool made;
        const char* error;
    };
    // The limit is 65536 less the cfg table and 20 bytes: 65500 with no records, 65492 with one
    // record of either ID, 65484 with both; a null error accepts any out-of-range message.
    const Case cases[] = {
        {"--code-size 65500", true, ""},
        {"--code-size 65501", false,
         "korvimg make: --code-size 65501 is out of range: it must be 134 to 65500 bytes, since "
         "the image (the code body, a cfg table of 16 bytes and 20 more) must fit a 65536-byte "
         "flash section\n"},
        {"--code-size 65516", false, nullptr},
        {"--code-size 0xFFFF", false, nullptr},
        {"--code-size 65492 --svid 1", true, ""},
        {"--code-size 65493 --ssid 1", false, nullptr},
        {"--code-size 65484 --svid 1 --ssid 2", true, ""},
        {"--code-size 65485 --svid 1 --ssid 2", false,
         "korvimg make: --code-size 65485 is out of range: it must be 134 to 65484 bytes, since "
         "the image (the code body, a cfg table of 32 bytes and 20 more) must fit a 65536-byte "
         "flash section\n"},
        {"--code-size 133", false,
         "korvimg make: --code-size 133 is out of range: it must be 134 to 65500 bytes, since the "
         "version sits at code offsets 128 to 133\n"},
        {"--pad-to 524288", true, ""},
        {"--pad-to 524289", false,
         "korvimg make: --pad-to 524289 is out of range: korvfw /U refuses a file larger than "
         "the largest flash part, 524288 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Removing fw.bin first lets a refused run show that it wrote nothing.
        std::filesystem::remove("fw.bin");
        const ToolRun made = korvimg(std::string("make -o fw.bin ") + c.arguments);
        if (c.made) {
            ASSERT_EQ(made.status, 0) << errors();
            const ToolRun info = korvimg("info fw.bin");
            EXPECT_EQ(info.status, 0) << info.out;
        } else {
            // An out-of-range value is a usage error, exit status 2.
            EXPECT_EQ(made.status, 2);
            if (c.error != nullptr) {
                EXPECT_EQ(errors(), c.error);
            } else {
                EXPECT_NE(errors().find("is out of range"), std::string::npos) << errors();
            }
            EXPECT_FALSE(std::filesystem::exists("fw.bin"));
        }
    }
}

TEST_F(KorvimgTest, HelpAndVersionPrintOnStandardOutputAndExitZero) {
    ToolRun run = korvimg("--version");
    EXPECT_EQ(run.status, 0);
    // KORVFW_VERSION is a string literal joined to the surrounding text at compile time.
    EXPECT_EQ(run.out, "korvimg " KORVFW_VERSION "\n");
    for (const char* arguments : {"--help", "-h"}) {
        run = korvimg(arguments);
        EXPECT_EQ(run.status, 0) << arguments;
        // Help text goes to standard output and begins with "korvimg: "; standard error must stay
        // empty.
        EXPECT_EQ(run.out.rfind("korvimg: ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("Usage: korvimg [OPTIONS] SUBCOMMAND"), std::string::npos)
            << run.out;
        EXPECT_EQ(errors(), "") << arguments;
    }
}

TEST_F(KorvimgTest, HelpSaysMadeImagesAreNotForHardware) {
    // make's help must warn that the images it makes are for simulated machines and tests only.
    const ToolRun run = korvimg("make --help");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("simulated machines and tests"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("never be programmed into a real"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace korvfw
