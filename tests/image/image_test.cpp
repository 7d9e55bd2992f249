// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/console.h"
#include "base/verbose.h"
#include "image/image.h"
#include "oracle.h"

namespace korvfw {
namespace {

using testing::Bytes;
using testing::oracle_crc;
using testing::oracle_image;
using testing::oracle_sum;
using testing::sample_code;

// Captures console output and the verbose level for one test.
class ImageTest : public ::testing::Test {
  protected:
    // Each test starts at the reset verbose level with console output going to sink_, so text
    // printed by one test never reaches another test's checks.
    void SetUp() override {
        verbose_reset();
        console_set_sink(&sink_);
    }
    void TearDown() override {
        // The console is detached from sink_ before the fixture, and sink_ with it, is destroyed,
        // so it never keeps a pointer to a sink that is gone.
        console_set_sink(nullptr);
        verbose_reset();
    }
    // Validates a copy of exactly these bytes in verbose mode: reading past
    // them is a heap overflow under AddressSanitizer.
    StatusCode validate_verbose(const Bytes& bytes) {
        // Raising the level makes validate_image print its tcs, tcrc, ccs and ccrc lines; clearing
        // the sink first leaves only this call's output to compare.
        verbose_raise();
        sink_.text.clear();
        Bytes exact(bytes);
        return validate_image(exact.data(), exact.size());
    }
    StringSink sink_;
};

// Formats one verbose line as validate_image prints it, computed value first and stored second;
// snprintf truncates at 64 bytes, which the short formats here never reach.
std::string hex_line(const char* format, unsigned computed, unsigned stored) {
    char text[64];
    std::snprintf(text, sizeof text, format, computed, stored);
    return text;
}

// The four verbose lines of an image built by the oracle, all passing.
std::string passing_lines(const Bytes& image) {
    // Both length fields are little-endian 16-bit: cfg_len is at bytes 4-5, and code_len follows
    // the cfg sum byte and 4 CRC bytes at cfg_len+5 and +6. With one record cfg_len is 24, so
    // code_len is at 29-30 and the code starts at 31.
    const std::size_t cfg_len = image[4] | image[5] << 8;
    const std::size_t code_len = image[cfg_len + 5] | image[cfg_len + 6] << 8;
    const std::uint8_t* code = image.data() + cfg_len + 7;
    const unsigned cfg_sum = oracle_sum(image.data(), cfg_len);
    const unsigned cfg_crc = oracle_crc(image.data(), cfg_len);
    const unsigned code_sum = oracle_sum(code, code_len);
    const unsigned code_crc = oracle_crc(code, code_len);
    // On a passing image the computed and stored values are equal, so each line shows one value
    // twice; the output opens with a blank line before "tcs".
    return hex_line("\ntcs %x %x\n", cfg_sum, cfg_sum) +
           hex_line("tcrc %08x %08x\n", cfg_crc, cfg_crc) +
           hex_line("ccs %x %x\n", code_sum, code_sum) +
           hex_line("ccrc %08x %08x\n", code_crc, code_crc);
}

// zlib's get_crc_table is the 256-entry reference; crc32_build_table must run before crc32_table
// is read, and before crc32 is called in the next test.
TEST(Checksums, TableIsTheStandardReflectedTable) {
    crc32_build_table();
    const auto* reference = get_crc_table();
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(crc32_table()[i], static_cast<std::uint32_t>(reference[i])) << i;
    }
}

TEST(Checksums, SumAndCrcAgreeWithTheOracleAndAreZeroWhenEmpty) {
    EXPECT_EQ(sum8(nullptr, 0), 0);
    crc32_build_table();
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32(check, sizeof check), 0xCBF43926u);  // the CRC-32 check value
    const Bytes data = sample_code(1000);
    EXPECT_EQ(crc32(data.data(), data.size()), oracle_crc(data.data(), data.size()));
    EXPECT_EQ(sum8(data.data(), data.size()), oracle_sum(data.data(), data.size()));
}

TEST(Checksums, ReflectBits) {
    EXPECT_EQ(reflect_bits(0x01, 8), 0x80u);
    EXPECT_EQ(reflect_bits(0x1FF, 8), 0xFFu);  // bits above n are dropped
    // Reflecting the CRC-32 polynomial 0x04C11DB7 over 32 bits gives 0xEDB88320, the reflected
    // form that a reflected table is built from.
    EXPECT_EQ(reflect_bits(0x04C11DB7, 32), 0xEDB88320u);
    EXPECT_EQ(reflect_bits(1, 32), 0x80000000u);
}

TEST_F(ImageTest, ValidImagePrintsFourLinesComputedThenStored) {
    // One record of type 0x90 makes cfg_len 24; 300 code bytes hold the version area at code
    // offsets 128-133.
    const Bytes image = oracle_image(testing::record(0x90, 0x1A2B), sample_code(300));
    EXPECT_EQ(validate_verbose(image), STATUS_OK);
    EXPECT_EQ(sink_.text, passing_lines(image));
}

TEST_F(ImageTest, ValidVariants) {
    struct Case {
        const char* name;
        Bytes image;
    };
    // 24 record bytes raise cfg_len from 16 to 40, and their first byte lands at image byte 16,
    // just after the 16-byte header.
    Bytes odd_records(24, 0x5A);
    odd_records[0] = 0xFF;  // byte 16 need not be 0
    // The four bytes in the first case fill the leading bytes, which count only toward the cfg
    // table's sum and CRC; in the third case, bytes after the image's end are ignored.
    const Case cases[] = {
        {"leading bytes hold anything",
         oracle_image({}, sample_code(200), {0xDE, 0xAD, 0xBE, 0xEF})},
        {"records and byte 16", oracle_image(odd_records, sample_code(134))},
        {"trailing filler", testing::concat(oracle_image({}, sample_code(200)), Bytes(5000, 0xA5))},
        {"code_len 0", oracle_image({}, {})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_verbose(c.image), STATUS_OK) << c.name;
        EXPECT_EQ(sink_.text, passing_lines(c.image)) << c.name;
    }
    // code_len 0: the trailer follows the code_len field; sum and CRC are 0.
    const Bytes empty_code = oracle_image({}, {});
    // 36 bytes: the 16-byte cfg table, its sum byte, 4 CRC bytes and 2 code_len bytes, then the
    // 8-byte trailer, the code sum byte and 4 code CRC bytes.
    ASSERT_EQ(empty_code.size(), 16u + 20u);
    // The last byte is the top byte of the code CRC, which is 0 for empty code.
    EXPECT_EQ(empty_code.back(), 0);
    // sink_ still holds the output of the loop's last case, this same code_len 0 image, so that
    // case must stay last in cases.
    EXPECT_EQ(sink_.text, "\ntcs " +
                              hex_line("%x %x\n", oracle_sum(empty_code.data(), 16),
                                       oracle_sum(empty_code.data(), 16)) +
                              hex_line("tcrc %08x %08x\n", oracle_crc(empty_code.data(), 16),
                                       oracle_crc(empty_code.data(), 16)) +
                              "ccs 0 0\nccrc 00000000 00000000\n");
}

// Each damage stops validation at one step: the verbose lines printed are
// exactly those of the steps before it, plus its own for a sum or CRC.
TEST_F(ImageTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
    const Bytes good = oracle_image(testing::record(0x92, 0x3C4D), sample_code(256));
    // One record gives a 24-byte cfg table, so the trailer starts at 24 + 7 + 256 = 287: signature
    // bytes 287-294, code sum at 295 and code CRC at 296-299.
    const std::size_t cfg_len = 24;
    const std::size_t code_len = 256;
    const std::size_t trailer = cfg_len + 7 + code_len;
    const std::string lines = passing_lines(good);
    // Returns the offset just past the count-th passing line: line_end(0) is 1, covering only the
    // opening newline, and line_end(2) ends after the tcrc line.
    const auto line_end = [&lines](int count) {
        std::size_t at = 1;  // past the blank line that opens "\ntcs"
        for (int i = 0; i < count; ++i)
            at = lines.find('\n', at) + 1;
        return at;
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        int lines_before;          // passing lines printed before the failure
        const char* failing_line;  // the failing step's line, "" for a silent step
    };
    // An all-0xFF section fails at the signature; 0xFFF0 as cfg_len is far beyond this 300-byte
    // buffer. Bytes 17 and 18 lie in the record, so raising one and lowering the other keeps the
    // 8-bit sum while the CRC changes.
    const Case cases[] = {
        {"signature", [](Bytes& b) { b[15] = 'g'; }, 0, ""},
        {"erased section", [](Bytes& b) { b.assign(0x10000, 0xFF); }, 0, ""},
        {"buffer shorter than the signature", [](Bytes& b) { b.resize(15); }, 0, ""},
        {"cfg_len past the buffer", [](Bytes& b) { b[4] = 0xF0, b[5] = 0xFF; }, 0, ""},
        {"cfg sum byte", [&](Bytes& b) { ++b[cfg_len]; }, 0, "tcs"},
        {"leading byte", [](Bytes& b) { b[0] ^= 1; }, 0, "tcs"},
        {"cfg CRC", [&](Bytes& b) { b[cfg_len + 4] ^= 0x80; }, 1, "tcrc"},
        {"sum kept, CRC caught", [](Bytes& b) { ++b[17], --b[18]; }, 1, "tcrc"},
        {"trailer", [&](Bytes& b) { b[trailer + 7] = 'w'; }, 2, ""},
        {"code_len past the buffer", [&](Bytes& b) { b[cfg_len + 6] = 0x80; }, 2, ""},
        {"image one byte longer than the buffer", [](Bytes& b) { b.pop_back(); }, 2, ""},
        {"code sum", [&](Bytes& b) { ++b[trailer + 8]; }, 2, "ccs"},
        {"code CRC", [&](Bytes& b) { b[trailer + 12] ^= 1; }, 3, "ccrc"},
        {"code byte, sum kept", [&](Bytes& b) { ++b[cfg_len + 7], --b[cfg_len + 8]; }, 3, "ccrc"},
    };
    for (const Case& c : cases) {
        Bytes damaged = good;
        c.damage(damaged);
        EXPECT_EQ(validate_verbose(damaged), ERR_INVALID_PARAMETER) << c.name;
        // A silent failure with no lines before it prints nothing, not even the opening newline;
        // every other case keeps at least that newline, which line_end(0) returns, ahead of the
        // failing line.
        const std::string before = c.lines_before == 0 && c.failing_line[0] == '\0'
                                       ? ""
                                       : lines.substr(0, line_end(c.lines_before));
        ASSERT_EQ(sink_.text.substr(0, before.size()), before) << c.name;
        const std::string rest = sink_.text.substr(before.size());
        if (c.failing_line[0] == '\0') {
            EXPECT_EQ(rest, "") << c.name;
        } else {
            // rfind at position 0 tests that rest starts with the step's name and a space; the
            // newline count then shows it is the only line.
            EXPECT_EQ(rest.rfind(std::string(c.failing_line) + " ", 0), 0u)
                << c.name << ": " << rest;
            EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << c.name << ": " << rest;
        }
    }
}

// A cfg_len below 16 ends the cfg table inside its own header, yet sums and
// CRCs can still agree: here the table is bytes 0-14 and its sum byte is the
// signature's final 'G'. Such an image once validated, and its rebuild with a
// record (written over the signature) did not. Refused silently, like a
// cfg_len past the buffer.
TEST_F(ImageTest, CfgTableEndingInsideItsHeaderIsRefused) {
    Bytes image = {0, 0, 0, 0, 15, 0, 'K', 'O', 'R', 'V', 'L', '_', 'R', 'C', 'F'};
    // Byte 0 is 0 when the sum s is taken, so storing 'G' - s makes the sum of bytes 0-14 equal
    // 'G', the byte pushed next at index 15.
    image[0] = static_cast<std::uint8_t>('G' - oracle_sum(image.data(), image.size()));
    const std::uint32_t cfg_crc = oracle_crc(image.data(), image.size());
    // That byte is both the signature's last byte and the cfg sum byte; the cfg CRC then takes
    // bytes 16-19 and code_len bytes 20-21.
    image.push_back('G');
    testing::append_le(image, cfg_crc, 4);
    const Bytes code = sample_code(134);
    testing::append_le(image, static_cast<std::uint32_t>(code.size()), 2);
    image.insert(image.end(), code.begin(), code.end());
    // The trailer, code sum and code CRC follow the code, so every sum and CRC in this image
    // agrees.
    for (char c : std::string("KORVL_FW"))
        image.push_back(static_cast<std::uint8_t>(c));
    image.push_back(oracle_sum(code.data(), code.size()));
    testing::append_le(image, oracle_crc(code.data(), code.size()), 4);

    EXPECT_EQ(validate_verbose(image), ERR_INVALID_PARAMETER);
    EXPECT_EQ(sink_.text, "");
    FirmwareVersion version{};
    // image_version refuses it too, so no version is read from such an image.
    EXPECT_EQ(image_version(image.data(), image.size(), version), ERR_INVALID_PARAMETER);
}

TEST_F(ImageTest, WrongCfgSumPrintsComputedThenStored) {
    Bytes image = oracle_image({}, sample_code(200));
    // With no records cfg_len is 16, so byte 16 is the cfg sum byte.
    const std::uint8_t right = image[16];
    image[16] = static_cast<std::uint8_t>(right + 1);
    EXPECT_EQ(validate_verbose(image), ERR_INVALID_PARAMETER);
    // Only the failing tcs line prints: computed value right, then stored value right + 1.
    EXPECT_EQ(sink_.text, hex_line("\ntcs %x %x\n", right, static_cast<std::uint8_t>(right + 1)));
}

// SetUp left the verbose level reset, so neither call prints anything.
TEST_F(ImageTest, SilentWhenNotVerbose) {
    const Bytes image = oracle_image({}, sample_code(200));
    EXPECT_EQ(validate_image(image.data(), image.size()), STATUS_OK);
    Bytes damaged = image;
    // The last byte is the top byte of the code CRC, so only the final check fails.
    damaged.back() ^= 1;
    EXPECT_EQ(validate_image(damaged.data(), damaged.size()), ERR_INVALID_PARAMETER);
    EXPECT_EQ(sink_.text, "");
}

TEST_F(ImageTest, VersionComesFromCodeOffset128) {
    // The 0xAA fill shows whether a refused call wrote anything into version.
    const FirmwareVersion untouched{{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};
    const FirmwareVersion expected{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}};
    struct Case {
        const char* name;
        Bytes image;
        StatusCode status;
    };
    Bytes invalid = oracle_image({}, sample_code(300));
    // With cfg_len 16 the cfg CRC is bytes 17-20, so this changes its top byte.
    invalid[20] ^= 1;
    // The version bytes 128..133 land in the code body only when code_len >= 134.
    const Case cases[] = {
        {"ordinary", oracle_image(testing::record(0x90, 1), sample_code(300)), STATUS_OK},
        {"code body just long enough", oracle_image({}, sample_code(134)), STATUS_OK},
        {"invalid image", invalid, ERR_INVALID_PARAMETER},
        {"code body one byte short", oracle_image({}, sample_code(133)), ERR_INVALID_PARAMETER},
        {"code_len 0", oracle_image({}, {}), ERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        FirmwareVersion version = untouched;
        const Bytes exact = c.image;
        EXPECT_EQ(image_version(exact.data(), exact.size(), version), c.status) << c.name;
        EXPECT_EQ(version, c.status == STATUS_OK ? expected : untouched) << c.name;
    }
}

TEST_F(ImageTest, ShortCodeBodyPrintsAllFourLinesBeforeTheVersionIsRefused) {
    // 133 code bytes pass all four checks but leave offset 133 of the version outside the code
    // body.
    const Bytes image = oracle_image({}, sample_code(133));
    verbose_raise();
    FirmwareVersion version{};
    EXPECT_EQ(image_version(image.data(), image.size(), version), ERR_INVALID_PARAMETER);
    EXPECT_EQ(sink_.text, passing_lines(image));
}

// Every length field value, on a buffer holding exactly the image: whatever
// the fields say, nothing is read past the buffer (AddressSanitizer watches).
TEST_F(ImageTest, NoLengthFieldLeadsOutsideTheBuffer) {
    const Bytes good = oracle_image({}, sample_code(140));
    // Stepping by 0x0101 visits the 256 values whose two bytes are equal, 0x0000 to 0xFFFF; field
    // 4 is cfg_len and field 21 is code_len, since cfg_len is 16.
    for (std::uint32_t value = 0; value <= 0xFFFF; value += 0x0101) {
        for (std::size_t field : {std::size_t{4}, std::size_t{16 + 5}}) {
            Bytes damaged = good;
            damaged[field] = static_cast<std::uint8_t>(value);
            damaged[field + 1] = static_cast<std::uint8_t>(value >> 8);
            FirmwareVersion version{};
            const StatusCode status = image_version(damaged.data(), damaged.size(), version);
            // A value equal to the stored one leaves the image valid, so only a changed image must
            // be refused.
            if (damaged != good) {
                EXPECT_EQ(status, ERR_INVALID_PARAMETER) << field << " " << value;
            }
        }
    }
}

}  // namespace
}  // namespace korvfw
