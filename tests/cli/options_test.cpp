// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "cli/options.h"
#include "cli/report.h"

namespace korvfw {
namespace {

// One call's result paired with the argument text it left, compared as a whole so each row's
// expected list can be matched by value.
struct Scanned {
    int result;
    std::string argument;  // "" when option_argument is nullptr
    friend bool operator==(const Scanned&, const Scanned&) = default;
};

// Lets gtest print a mismatching result as its number, the same value as a character, and the
// argument, so a failed row is readable.
std::ostream& operator<<(std::ostream& out, const Scanned& s) {
    return out << s.result << "('" << static_cast<char>(s.result) << "') [" << s.argument << "]";
}

// Every result up to and including the first -1.
std::vector<Scanned> scan(std::vector<std::string> words) {
    // The program name goes first because scanning starts after it: a plain word such as fw.bin
    // leaves the index at 1.
    words.insert(words.begin(), "korvfw");
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // option_scanner is shared state that keeps its index and argument between calls, so every
    // scan must start from a reset.
    option_scanner_reset();
    std::vector<Scanned> results;
    // The cap of 20 calls ends a scan that never returns -1 instead of looping forever; every row
    // needs far fewer.
    for (int i = 0; i < 20; ++i) {
        int r = next_option(static_cast<int>(words.size()), argv.data(), OPTION_STRING);
        // The argument is read right after each call, before the next call can replace it.
        const char* a = option_scanner.option_argument;
        results.push_back({r, a != nullptr ? a : ""});
        if (r == -1) {
            break;
        }
    }
    return results;
}

TEST(NextOption, ScansWordsAsSpecifiedPerRow) {
    struct Case {
        std::vector<std::string> words;
        std::vector<Scanned> expected;
    };
    // Letters may share one word ("/dC" gives d then C), a required argument takes the next word
    // even if it starts with a slash ("/U", "/D"), a missing one gives ':', and the first plain
    // word or "--" ends the scan.
    const Case cases[] = {
        {{}, {{-1, ""}}},
        {{"/?"}, {{'?', ""}, {-1, ""}}},
        {{"/X"}, {{'?', ""}, {-1, ""}}},
        {{"/:"}, {{'?', ""}, {-1, ""}}},
        {{"/\xE9"}, {{'?', ""}, {-1, ""}}},
        {{"/D", "/X"}, {{'D', ""}, {'?', ""}, {-1, ""}}},
        {{"-D", "-C"}, {{'D', ""}, {'C', ""}, {-1, ""}}},
        {{"/d/C"}, {{'d', ""}, {'C', ""}, {-1, ""}}},
        {{"/dC"}, {{'d', ""}, {'C', ""}, {-1, ""}}},
        {{"/D-C"}, {{'D', ""}, {'C', ""}, {-1, ""}}},
        {{"/dv"}, {{'d', ""}, {'v', ""}, {-1, ""}}},
        {{"/d v"}, {{'d', ""}, {'v', ""}, {-1, ""}}},
        {{" \t/D"}, {{'D', ""}, {-1, ""}}},
        {{"/d/"}, {{'d', ""}, {-1, ""}}},
        {{"/d "}, {{'d', ""}, {-1, ""}}},
        {{"/U"}, {{':', ""}, {-1, ""}}},
        {{"/U", "/D"}, {{'U', "/D"}, {-1, ""}}},
        {{"/Ufw.bin"}, {{'U', "fw.bin"}, {-1, ""}}},
        {{"/dufw.bin", "/c"}, {{'d', ""}, {'u', "fw.bin"}, {'c', ""}, {-1, ""}}},
        {{"/u", "fw.bin", "/d"}, {{'u', "fw.bin"}, {'d', ""}, {-1, ""}}},
        {{"/U", ""}, {{'U', ""}, {-1, ""}}},
        {{"fw.bin", "/D"}, {{-1, ""}}},
        {{"/D", "fw.bin", "/C"}, {{'D', ""}, {-1, ""}}},
        {{"/D", "--", "/C"}, {{'D', ""}, {-1, ""}}},
        {{"/-", "/C"}, {{-1, ""}}},
        {{"/-x"}, {{'?', ""}, {'?', ""}, {-1, ""}}},
        {{"/"}, {{-1, ""}}},
        {{"-"}, {{-1, ""}}},
        {{""}, {{-1, ""}}},
        {{"/ D"}, {{'?', ""}, {'D', ""}, {-1, ""}}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& w : c.words) {
            label += "[" + w + "]";
        }
        EXPECT_EQ(scan(c.words), c.expected) << label;
    }
}

// "--" ends the scan and moves the index past itself to 2, while a plain word leaves the index on
// that word.
TEST(NextOption, DoubleDashStepsPastItsWord) {
    std::string words[] = {"korvfw", "--", "/C"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    option_scanner_reset();
    EXPECT_EQ(next_option(3, argv, OPTION_STRING), -1);
    EXPECT_EQ(option_scanner.index, 2);
    // A word that is no option stays where it is.
    std::string plain[] = {"korvfw", "fw.bin"};
    char* argv2[] = {plain[0].data(), plain[1].data(), nullptr};
    option_scanner_reset();
    EXPECT_EQ(next_option(2, argv2, OPTION_STRING), -1);
    EXPECT_EQ(option_scanner.index, 1);
    // Reset again so the global scanner state does not carry into later tests.
    option_scanner_reset();
}

class ReportTest : public ::testing::Test {
  protected:
    // Console output goes into the sink so each test compares exact text.
    void SetUp() override { console_set_sink(&sink); }
    void TearDown() override { console_set_sink(nullptr); }
    StringSink sink;
};

TEST_F(ReportTest, AbortLine) {
    // With true the abort line gets one more empty line after it; a code with no name prints as
    // Unknown error with its number.
    report_abort(ERR_FILE_NOT_FOUND, false);
    EXPECT_EQ(sink.text, "\nProcess Aborted, File not found (-7)\n");
    sink.text.clear();
    report_abort(ERR_SPIROM_NOT_FOUND, true);
    EXPECT_EQ(sink.text, "\nProcess Aborted, SPIROM not found (-8)\n\n");
    sink.text.clear();
    report_abort(3, false);
    EXPECT_EQ(sink.text, "\nProcess Aborted, Unknown error (3)\n");
}

TEST_F(ReportTest, ControllerHeader) {
    // The index prints in decimal, and a bus above 0xFF prints in full as 0x100 rather than being
    // cut to two digits.
    print_controller_header(1, PciLocation{3, 0, 0});
    print_controller_header(10, PciLocation{0xAB, 0x1F, 7});
    print_controller_header(2, PciLocation{0x100, 0, 0});
    EXPECT_EQ(sink.text,
              "1 > Bus:0x03 Device:0x00 Function:0x00\n"
              "10 > Bus:0xAB Device:0x1F Function:0x07\n"
              "2 > Bus:0x100 Device:0x00 Function:0x00\n");
}

TEST_F(ReportTest, VersionInLowerCaseHexWithoutSignExtension) {
    // true ends the version with a newline; bytes of 0x80 and above print as two lowercase digits,
    // so 0xFF gives ff, not a sign-extended value.
    print_version(FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}, true);
    print_version(FirmwareVersion{{0xAB, 0xFF, 0x80, 0xCD, 0x0E, 0x90}}, false);
    EXPECT_EQ(sink.text, " 120516_00_01_04\n abff80_cd_0e_90");
}

TEST(UsageText, SixLinesByteForByte) {
    // Compared byte for byte, tabs and newlines included.
    EXPECT_STREQ(USAGE_TEXT,
                 "Korvel Firmware Update Tool 110317_00_00_0B\n"
                 "Usage: VORADADO [option]...\n"
                 "  /U filename\tUpdate firmware.\n"
                 "  /C\t\tVerify firmware.\n"
                 "  /D\t\tDisplay running firmware version.\n"
                 "  /T\t\tCheck running firmware version.\n");
}

}  // namespace
}  // namespace korvfw
