// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/note.h"
#include "base/verbose.h"
#include "config/config.h"
#include "config/config_internal.h"
#include "support/samples.h"
#include "temp_folder.h"

namespace korvfw {
namespace {

using testing::TempFolder;

// The config tables are global. Each test clears them and the verbosity before and after it runs,
// and sends notes to a discard sink so that only ConfigNotesTest sees them.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_reset();
        verbose_reset();
        note_set_sink(&discard_notes_);  // the notes have tests of their own
    }
    void TearDown() override {
        config_reset();
        verbose_reset();
        console_set_sink(nullptr);
        note_set_sink(nullptr);
    }
    DiscardSink discard_notes_;

    // Runs load_config on a file holding exactly these bytes, in a fresh folder.
    static int load_from(std::string_view bytes) {
        // The folder lives only for this call. load_config returns 1 when it read a file and 0
        // when none was read.
        TempFolder folder;
        TempFolder::write_file("korvfw.cfg", bytes);
        return load_config();
    }

    // Untouched means no key is present, every key value is zero, no override is set, and
    // config_svid and config_ssid fall back to the overrides' built-in values 0x5E2B and 0x7C30.
    static void expect_tables_untouched() {
        for (const ConfigKey& key : config_keys) {
            EXPECT_EQ(key.flags, 0u) << key.name;
            EXPECT_EQ(key.value, 0u) << key.name;
        }
        EXPECT_EQ(register_overrides[0].flags, 0u);
        EXPECT_EQ(register_overrides[1].flags, 0u);
        EXPECT_EQ(config_svid(), 0x5E2B);
        EXPECT_EQ(config_ssid(), 0x7C30);
    }
};

// The key order is fixed: Lookups relies on index 4 being FWVERSION2, and the notes list the keys
// in this same order.
TEST_F(ConfigTest, InitialTables) {
    const char* names[] = {"SVID", "SSID", "NEWFILE", "FWVERSION1", "FWVERSION2", "SEQUENTIAL"};
    for (int i = 0; i < CONFIG_KEY_COUNT; ++i) {
        EXPECT_STREQ(config_keys[i].name, names[i]);
    }
    EXPECT_STREQ(register_overrides[0].name, "SVID");
    EXPECT_STREQ(register_overrides[1].name, "SSID");
    const std::uint8_t svid_header[] = {0xCC, 0x02, 0x90, 0xF3};
    const std::uint8_t ssid_header[] = {0xCC, 0x02, 0x92, 0xF3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(register_overrides[0].header[i], svid_header[i]);
        EXPECT_EQ(register_overrides[1].header[i], ssid_header[i]);
    }
    EXPECT_EQ(register_overrides[0].value, 0x5E2Bu);
    EXPECT_EQ(register_overrides[1].value, 0x7C30u);
    EXPECT_EQ(section_state, OUTSIDE_SECTION);
    expect_tables_untouched();
    EXPECT_EQ(config_new_file(), 0);
    FirmwareVersion version;
    config_target_version(version);
    EXPECT_EQ(version, FirmwareVersion{});
}

// Matching is exact and case-sensitive: a lowercase name, a prefix, a trailing space and nullptr
// all fail. NEWFILE is a key but has no override.
TEST_F(ConfigTest, Lookups) {
    EXPECT_EQ(find_config_key("FWVERSION2"), &config_keys[4]);
    EXPECT_EQ(find_config_key("fwversion2"), nullptr);
    EXPECT_EQ(find_config_key("FWVERSION"), nullptr);
    EXPECT_EQ(find_config_key(nullptr), nullptr);
    EXPECT_EQ(find_override("SSID"), &register_overrides[1]);
    EXPECT_EQ(find_override("NEWFILE"), nullptr);
    EXPECT_EQ(find_override("SSID "), nullptr);
}

// One setting line read inside a customer section: the key it sets (nullptr
// for none) and the value.
TEST_F(ConfigTest, SettingLines) {
    struct Case {
        const char* line;
        const char* key;
        std::uint32_t value;
    };
    // As these rows show, spaces and tabs are dropped from both key and value ("S S I D", "1 2"
    // gives 0x12) and "//" ends the value. An "x" restarts the number ("12x34" gives 0x34), any
    // other non-hex character counts as a 0 digit ("0x12-3" gives 0x1203), and only the last eight
    // digits stay ("123456789" gives 0x23456789). An empty value still marks the key present, with
    // 0.
    const Case cases[] = {
        {"SVID = 0x1A2B   // subsystem vendor ID\n", "SVID", 0x1A2B},
        {"S S I D = 3c4d\n", "SSID", 0x3C4D},
        {"\tNEWFILE\t=\t2\n", "NEWFILE", 2},
        {"SVID=12x34", "SVID", 0x34},
        {"SVID=0x12-3", "SVID", 0x1203},
        {"SVID = 0x1/2", "SVID", 0x102},
        {"SVID=123456789", "SVID", 0x23456789},
        {"SVID=ABCDEFabcdef", "SVID", 0xEFABCDEF},
        {"SVID = 0x12 // note", "SVID", 0x12},
        {"SVID = 1 2\n", "SVID", 0x12},
        {"SVID=1[2", "SVID", 0x102},
        {"SVID=", "SVID", 0},
        {"SVID=\n", "SVID", 0},
        {"FWVERSION1=0xAB120516", "FWVERSION1", 0xAB120516},
        {"svid=1", nullptr, 0},
        {"SVID1=1", nullptr, 0},
        {"SVID 1234", nullptr, 0},
        {"SVID/=1", nullptr, 0},
        {"SVID//=1", nullptr, 0},
        {"// SVID=1", nullptr, 0},
        {"SVID\n=1", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        config_reset();
        section_state = IN_CUSTOMER_SECTION;
        parse_setting_line(c.line, 0);
        // A plain setting line never changes the section state, whatever key or value it holds.
        EXPECT_EQ(section_state, IN_CUSTOMER_SECTION) << c.line;
        for (const ConfigKey& key : config_keys) {
            bool expected = c.key != nullptr && std::string(c.key) == key.name;
            EXPECT_EQ((key.flags & CONFIG_FLAG_PRESENT) != 0, expected)
                << c.line << " " << key.name;
            if (expected) {
                EXPECT_EQ(key.value, c.value) << c.line;
            }
        }
    }
}

// The section state after one line, from each state.
TEST_F(ConfigTest, SectionTransitions) {
    struct Case {
        SectionState before;
        const char* line;
        SectionState after;
    };
    // "[Cust" opens a customer section wherever it appears on a line, provided it is case-exact,
    // directly after the bracket and not after "//". Inside a section, any other bracket in the
    // key part closes it. A later "[Cust" on the same line reopens it, and brackets after the "="
    // belong to the value and change nothing.
    const Case cases[] = {
        {OUTSIDE_SECTION, "[Customer]", IN_CUSTOMER_SECTION},
        {OUTSIDE_SECTION, "[Cust]", IN_CUSTOMER_SECTION},
        {OUTSIDE_SECTION, "x [Cust", IN_CUSTOMER_SECTION},
        {OUTSIDE_SECTION, "/[Cust", IN_CUSTOMER_SECTION},
        {OUTSIDE_SECTION, "[[Cust", IN_CUSTOMER_SECTION},
        {OUTSIDE_SECTION, "[cust", OUTSIDE_SECTION},
        {OUTSIDE_SECTION, "[ Cust", OUTSIDE_SECTION},
        {OUTSIDE_SECTION, "[CUST", OUTSIDE_SECTION},
        {OUTSIDE_SECTION, "[Cus", OUTSIDE_SECTION},
        {OUTSIDE_SECTION, "// [Cust", OUTSIDE_SECTION},
        {OUTSIDE_SECTION, "x //[Cust", OUTSIDE_SECTION},
        {OUTSIDE_SECTION, "SVID=1", OUTSIDE_SECTION},
        {IN_CUSTOMER_SECTION, "[Other]", OUTSIDE_SECTION},
        {IN_CUSTOMER_SECTION, "[Customer2]", IN_CUSTOMER_SECTION},
        {IN_CUSTOMER_SECTION, "x[Other] [Customer]", IN_CUSTOMER_SECTION},
        {IN_CUSTOMER_SECTION, "[Other] // [Customer]", OUTSIDE_SECTION},
        {IN_CUSTOMER_SECTION, "// [Other]", IN_CUSTOMER_SECTION},
        {IN_CUSTOMER_SECTION, "SVID=1 [Other]", IN_CUSTOMER_SECTION},
        {IN_CUSTOMER_SECTION, "SVID [Other] =1", OUTSIDE_SECTION},
    };
    for (const Case& c : cases) {
        config_reset();
        section_state = c.before;
        // Each scanner handles one state: scan_for_section runs outside a section and
        // parse_setting_line inside one. Each row is therefore fed to the scanner its before-state
        // selects.
        if (c.before == OUTSIDE_SECTION) {
            scan_for_section(c.line, 0);
        } else {
            parse_setting_line(c.line, 0);
        }
        EXPECT_EQ(section_state, c.after) << c.line;
    }
}

TEST_F(ConfigTest, SectionHeaderLineSetsNothing) {
    // A setting on a header's own line is never taken. The file still ends inside a section
    // because its last header reopens one.
    EXPECT_EQ(load_from("[Customer] SVID=1\n[Other]\n[Customer] NEWFILE=1\n"), 1);
    EXPECT_EQ(section_state, IN_CUSTOMER_SECTION);
    expect_tables_untouched();
}

TEST_F(ConfigTest, SettingsOutsideCustomerSectionsHaveNoEffect) {
    // Neither "[General]" nor the lowercase "[cust]" opens a section, so none of these settings
    // counts.
    EXPECT_EQ(load_from("SVID=1\n[General]\nSSID=2\nNEWFILE=1\n[cust]\nFWVERSION1=1\n"), 1);
    expect_tables_untouched();
}

constexpr const char* WORKED_EXAMPLE = test::WORKED_EXAMPLE_CFG;

void expect_worked_example_results() {
    EXPECT_EQ(register_overrides[0].flags, OVERRIDE_FLAG_SET);
    EXPECT_EQ(register_overrides[0].value, 0x1A2Bu);
    EXPECT_EQ(register_overrides[1].flags, OVERRIDE_FLAG_SET);
    EXPECT_EQ(register_overrides[1].value, 0x3C4Du);
    EXPECT_EQ(config_svid(), 0x1A2B);
    EXPECT_EQ(config_ssid(), 0x3C4D);
    EXPECT_EQ(config_new_file(), 1);
    FirmwareVersion version;
    config_target_version(version);
    EXPECT_EQ(version, (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}));
}

TEST_F(ConfigTest, WorkedExample) {
    EXPECT_EQ(load_from(WORKED_EXAMPLE), 1);
    expect_worked_example_results();
}

// The reader turns each CR LF into LF (see TextFile below), so adding a CR before every LF must
// give exactly the same tables.
TEST_F(ConfigTest, WorkedExampleWithCrLfLineEnds) {
    std::string crlf;
    for (const char* p = WORKED_EXAMPLE; *p != '\0'; ++p) {
        if (*p == '\n') {
            crlf += '\r';
        }
        crlf += *p;
    }
    EXPECT_EQ(load_from(crlf), 1);
    expect_worked_example_results();
}

TEST_F(ConfigTest, MissingFileLeavesTablesAndSaysSoOnlyWhenVerbose) {
    TempFolder folder;
    StringSink sink;
    console_set_sink(&sink);
    // A missing file returns 0 and prints nothing while not verbose. Only the second call, made
    // after verbose_raise, prints the open failure.
    EXPECT_EQ(load_config(), 0);
    EXPECT_EQ(sink.text, "");
    verbose_raise();
    EXPECT_EQ(load_config(), 0);
    EXPECT_EQ(sink.text, "Fail to open korvfw.cfg\n");
    expect_tables_untouched();
}

// /C and /D read the file only for SEQUENTIAL: they print nothing of it,
// neither the verbose line of a missing file nor notes on ignored lines.
TEST_F(ConfigTest, QuietReadingTakesSequentialAndPrintsNothing) {
    StringSink out;
    StringSink notes;
    console_set_sink(&out);
    note_set_sink(&notes);
    verbose_raise();
    {
        TempFolder folder;
        EXPECT_EQ(load_config_quietly(), 0);
        EXPECT_EQ(config_sequential(), 0);
    }
    {
        TempFolder folder;
        TempFolder::write_file("korvfw.cfg", "[Customer]\nSEQUENTIAL = 1\nbogus line\n");
        EXPECT_EQ(load_config_quietly(), 1);
        EXPECT_EQ(config_sequential(), 1);
    }
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(notes.text, "");
    // Any non-zero value (hexadecimal, as every value) asks for one at a time.
    for (const char* value : {"0", "", "10", "0x0"}) {
        config_reset();
        TempFolder folder;
        TempFolder::write_file("korvfw.cfg",
                               std::string("[Customer]\nSEQUENTIAL = ") + value + "\n");
        EXPECT_EQ(load_config(), 1);
        EXPECT_EQ(config_sequential(), std::string(value) == "10" ? 1 : 0) << value;
    }
}

TEST_F(ConfigTest, FolderNamedLikeTheFileCountsAsMissing) {
    TempFolder folder;
    std::filesystem::create_directory("korvfw.cfg");
    // A directory at the file's name reads as no file: it returns 0 and leaves the tables
    // untouched.
    EXPECT_EQ(load_config(), 0);
    expect_tables_untouched();
}

// A pipe swapped in at the name while a run reads korvfw.cfg must never make
// it wait: the type is checked on what was opened. A child process keeps
// loading the file while a thread swaps a regular file and a pipe without a
// writer in at the name 2,000 times; an alarm ends a child that hangs.
TEST_F(ConfigTest, APipeSwappedInAtTheNameNeverBlocks) {
    TempFolder folder;
    // The loads run in a forked child, so a hang is ended by the child's alarm rather than
    // blocking the test runner. The child leaves through _exit so that gtest's exit-time work does
    // not run in it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        // The swap count is shared between the swapper thread and the loading loop, so it is
        // atomic.
        std::atomic<int> swaps{0};
        std::thread swapper([&swaps] {
            for (; swaps < 2000; ++swaps) {
                TempFolder::write_file("file.tmp", "[Customer]\nSVID=1A2B\n");
                std::rename("file.tmp", "korvfw.cfg");
                ::mkfifo("pipe.tmp", 0600);
                std::rename("pipe.tmp", "korvfw.cfg");
            }
        });
        while (swaps < 2000) {
            load_config();
        }
        swapper.join();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // When WIFEXITED is false, the child was ended by a signal, such as the alarm's SIGALRM.
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung and was ended by signal " << WTERMSIG(status);
}

TEST_F(ConfigTest, LaterOccurrenceWinsAcrossSections) {
    // The "[Other]" section's SVID=3 is ignored. The reopened "[Cust]" then sets 0x4, which
    // replaces the earlier 1 and 2.
    EXPECT_EQ(load_from("[Cust]\nSVID=1\nSVID=2\n[Other]\nSVID=3\n[Cust]\nSVID=0x4\n"), 1);
    EXPECT_EQ(config_svid(), 4);
}

TEST_F(ConfigTest, EmptyValueSetsOverrideToZero) {
    // An empty value still sets the override, so config_svid returns 0 instead of falling back to
    // 0x5E2B, while SSID stays unset.
    EXPECT_EQ(load_from("[Customer]\nSVID=\n"), 1);
    EXPECT_EQ(register_overrides[0].flags, OVERRIDE_FLAG_SET);
    EXPECT_EQ(config_svid(), 0);
    EXPECT_EQ(register_overrides[1].flags, 0u);
}

TEST_F(ConfigTest, AnswersTruncateAsDocumented) {
    // The stored SVID value keeps all 32 bits while config_svid gives only the low 16 (0x6789).
    // NEWFILE=2 answers 1. FWVERSION1=0xAB120516 keeps its low three bytes as the version's first
    // half, and the unset FWVERSION2 leaves the last three bytes zero.
    EXPECT_EQ(load_from("[Customer]\nSVID=123456789\nNEWFILE=2\nFWVERSION1=0xAB120516\n"), 1);
    EXPECT_EQ(config_svid(), 0x6789);
    EXPECT_EQ(register_overrides[0].value, 0x23456789u);
    EXPECT_EQ(config_new_file(), 1);
    FirmwareVersion version;
    config_target_version(version);
    EXPECT_EQ(version, (FirmwareVersion{{0x12, 0x05, 0x16, 0, 0, 0}}));

    config_reset();
    EXPECT_EQ(load_from("[Customer]\nNEWFILE=0\n"), 1);
    EXPECT_EQ(config_new_file(), 0);
}

TEST_F(ConfigTest, SectionStatePersistsAcrossLoads) {
    // load_config does not reset section_state; only config_reset does. The second file's first
    // line is therefore read inside the section the first file opened.
    EXPECT_EQ(load_from("[Customer]\n"), 1);
    EXPECT_EQ(load_from("SSID=7\n"), 1);
    EXPECT_EQ(config_ssid(), 7);
}

// Lines are handed out in pieces of at most 255 characters. "SVID" plus 251 spaces fills the first
// piece, so the "=" is the 256th character.
TEST_F(ConfigTest, LineSplitAfter255Characters) {
    // The "=" at position 255 lands in the second piece: the first piece has no
    // "=", the second has an empty key.
    EXPECT_EQ(load_from("[Customer]\nSVID" + std::string(251, ' ') + "=1\n"), 1);
    expect_tables_untouched();
    // The second piece of a long line is read as a line of its own.
    EXPECT_EQ(load_from("[Customer]\n" + std::string(255, 'x') + "SSID=0x42\n"), 1);
    EXPECT_EQ(config_ssid(), 0x42);
}

TEST_F(ConfigTest, CtrlZEndsTheFile) {
    // Ctrl-Z (0x1A) ends the whole file. SVID keeps the 12 read before it, and the SSID line is
    // never read.
    EXPECT_EQ(load_from("[Customer]\nSVID=12\x1A"
                        "34\nSSID=1\n"),
              1);
    EXPECT_EQ(config_svid(), 0x12);
    EXPECT_EQ(register_overrides[1].flags, 0u);
}

TEST_F(ConfigTest, NulEndsTheLineForTheScanners) {
    using namespace std::string_literals;
    // A NUL ends the line for the scanners. SVID gets 0x12, and "SS" has no "=" before its NUL, so
    // SSID stays unset.
    EXPECT_EQ(load_from("[Customer]\nSVID=12\0 34\nSS\0ID=5 [Other]\nNEWFILE=1\n"s), 1);
    EXPECT_EQ(config_svid(), 0x12);
    EXPECT_EQ(register_overrides[1].flags, 0u);
    EXPECT_EQ(config_new_file(), 1);  // the bracket after the NUL was never seen
}

TEST_F(ConfigTest, OverlongKeyIsCutAndTheLineStillScanned) {
    // A 200-character key is cut and matches nothing, yet the rest of the line is still scanned
    // for brackets: "[Other]" closes the section and "[Customer]" keeps it open.
    std::string key(200, 'A');
    section_state = IN_CUSTOMER_SECTION;
    parse_setting_line((key + "=1").c_str(), 0);
    expect_tables_untouched();
    parse_setting_line((key + "[Other]=1").c_str(), 0);
    EXPECT_EQ(section_state, OUTSIDE_SECTION);
    section_state = IN_CUSTOMER_SECTION;
    parse_setting_line((key + "[Customer]").c_str(), 0);
    EXPECT_EQ(section_state, IN_CUSTOMER_SECTION);
    // 127 key characters then the name: the name is cut off, nothing matches.
    parse_setting_line((std::string(127, 'A') + "SVID=1").c_str(), 0);
    expect_tables_untouched();
}

// A full 256-byte buffer without a NUL: every scanner stops at position 256
// (the sanitizer build catches any read beyond).
TEST_F(ConfigTest, ScannersStopAtTheEndOfAFullBuffer) {
    // Putting "/" in the last byte means a check for a second "/" would have to look past the
    // buffer. The scanners must stop at the end instead.
    std::vector<char> line(CONFIG_LINE_BUFFER_SIZE, 'A');
    section_state = IN_CUSTOMER_SECTION;
    parse_setting_line(line.data(), 0);
    line.back() = '/';
    parse_setting_line(line.data(), 0);
    EXPECT_EQ(section_state, IN_CUSTOMER_SECTION);

    // "[Cus" fills the last four bytes, leaving no room for the "t". Read from offset 250, that
    // bracket is not a customer header, so the section closes.
    std::string tail = "[Cus";
    std::copy(tail.begin(), tail.end(), line.end() - 4);
    scan_for_section(line.data(), 0);
    parse_setting_line(line.data(), 250);
    EXPECT_EQ(section_state, OUTSIDE_SECTION);

    std::fill(line.begin(), line.end(), '1');
    std::uint32_t value = 7;
    // Two hundred fifty-six '1' digits keep only the last eight, giving 0x11111111. Starting at
    // the buffer's end reads no digit, and the value is overwritten with 0 rather than kept as 7.
    parse_hex_value(line.data(), 0, value);
    EXPECT_EQ(value, 0x11111111u);
    parse_hex_value(line.data(), CONFIG_LINE_BUFFER_SIZE, value);
    EXPECT_EQ(value, 0u);
    expect_tables_untouched();
}

// The bytes of each piece that TextFile hands out, up to its NUL.
std::vector<std::string> read_pieces(std::string_view bytes) {
    TempFolder folder;
    TempFolder::write_file("text", bytes);
    // Each piece lands in a buffer of CONFIG_LINE_BUFFER_SIZE bytes, and emplace_back copies it
    // only up to its first NUL.
    TextFile file(std::fopen("text", "rb"));
    std::vector<std::string> pieces;
    char buffer[CONFIG_LINE_BUFFER_SIZE];
    while (file.read_line(buffer)) {
        pieces.emplace_back(buffer);
    }
    return pieces;
}

// What the reader ignores, or takes otherwise than written, is said on
// standard error, one line each, naming the line and what was taken; the
// tables are exactly what they are without the notes.
class ConfigNotesTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Notes go to notes_ instead of the base fixture's discard sink, so these tests can
        // compare them.
        note_set_sink(&notes_);
    }
    StringSink notes_;
};

TEST_F(ConfigNotesTest, EachIgnoredOrMisreadLineGetsOneNote) {
    struct Case {
        const char* file;
        const char* notes;
    };
    // The notes print values as "taken as" in lowercase hex: ";" and "h" act as a 0 digit
    // ("0x1A2B;" gives 0x1a2b0). The UTF-8 byte order mark stays part of the key and is printed
    // escaped.
    const Case cases[] = {
        // The bench's file, and the blanks, comments and line ends it may hold: nothing to say.
        {"// korvfw.cfg\r\n[Customer]  // ids\r\nSVID = 0x1A2B   // vendor\r\n\r\n"
         "S S I D=3c4d\r\nNEWFILE = 1\r\nFWVERSION1 = 0X120516\r\n\t// end\r\n",
         ""},
        {"[Customer]\nsvid = 0x1A2B\nSVDI = 0x1A2B\n",
         "korvfw: korvfw.cfg line 2: unknown key \"svid\" was ignored (the keys are SVID, SSID, "
         "NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL, in capitals)\n"
         "korvfw: korvfw.cfg line 3: unknown key \"SVDI\" was ignored (the keys are SVID, SSID, "
         "NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL, in capitals)\n"},
        {"[customer]\nSVID = 0x1A2B\n",
         "korvfw: korvfw.cfg line 1: [customer] does not open a customer section (that takes "
         "\"[Cust\"), so the settings after it are ignored\n"},
        {"[Customer]\nSVID = 1\n[Other] // x\nSSID = 2\n[Customer2]\nSSID = 3\n",
         "korvfw: korvfw.cfg line 3: [Other] does not open a customer section (that takes "
         "\"[Cust\"), so the settings after it are ignored\n"},
        {"SVID = 0x1A2B\n\n[Customer]\n",
         "korvfw: korvfw.cfg line 1: \"SVID\" is not inside a customer section (such as "
         "[Customer]) and was ignored\n"},
        {"[Customer]\nSVID = 0x1A2B;\nSSID=3C4Dh // note\nFWVERSION2 = 1 04\n",
         "korvfw: korvfw.cfg line 2: SVID = \"0x1A2B;\" is not a plain hexadecimal number; taken "
         "as 0x1a2b0\n"
         "korvfw: korvfw.cfg line 3: SSID = \"3C4Dh\" is not a plain hexadecimal number; taken as "
         "0x3c4d0\n"
         "korvfw: korvfw.cfg line 4: FWVERSION2 = \"1 04\" is not a plain hexadecimal number; "
         "taken as 0x104\n"},
        {"[Customer]\nSVID=123456789\nSSID=12x34\nNEWFILE=\nSVID 1234\n",
         "korvfw: korvfw.cfg line 2: SVID = \"123456789\" is not a plain hexadecimal number; "
         "taken as 0x23456789\n"
         "korvfw: korvfw.cfg line 3: SSID = \"12x34\" is not a plain hexadecimal number; taken "
         "as 0x34\n"
         "korvfw: korvfw.cfg line 4: NEWFILE has no value; taken as 0\n"
         "korvfw: korvfw.cfg line 5: \"SVID 1234\" has no \"=\" and was ignored\n"},
        {"[Customer]\n\xEF\xBB\xBFSVID=1\n",
         "korvfw: korvfw.cfg line 2: unknown key \"\\xEF\\xBB\\xBFSVID\" was ignored (the keys "
         "are SVID, SSID, NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL, in capitals)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        config_reset();
        notes_.text.clear();
        StringSink out;
        console_set_sink(&out);
        EXPECT_EQ(load_from(c.file), 1);
        EXPECT_EQ(notes_.text, c.notes);
        // Nothing reaches the console: every note goes to the note sink alone.
        EXPECT_EQ(out.text, "");
    }
}

// The notes change nothing the file sets: the worked example reads as it
// always did, with its four slips named.
TEST_F(ConfigNotesTest, WorkedExampleReadsTheSameAndNamesItsSlips) {
    load_from(test::WORKED_EXAMPLE_CFG);
    EXPECT_EQ(config_svid(), 0x1A2B);
    EXPECT_EQ(config_ssid(), 0x3C4D);
    EXPECT_EQ(config_new_file(), 1);
    FirmwareVersion target{};
    config_target_version(target);
    EXPECT_EQ(target, (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}}));
    EXPECT_EQ(notes_.text,
              "korvfw: korvfw.cfg line 2: \"SVID\" is not inside a customer section "
              "(such as [Customer]) and was ignored\n"
              "korvfw: korvfw.cfg line 3: [General] does not open a customer section (that "
              "takes \"[Cust\"), so the settings after it are ignored\n"
              "korvfw: korvfw.cfg line 7: unknown key \"svid\" was ignored (the keys are SVID, "
              "SSID, NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL, in capitals)\n"
              "korvfw: korvfw.cfg line 11: [Other] does not open a customer section (that takes "
              "\"[Cust\"), so the settings after it are ignored\n");
}

// A file of a thousand slips names the first twenty and counts the rest.
TEST_F(ConfigNotesTest, ManySlipsAreCounted) {
    std::string file = "[Customer]\n";
    for (int i = 0; i < 1000; ++i) {
        file += "svid = 1\n";
    }
    load_from(file);
    EXPECT_EQ(std::count(notes_.text.begin(), notes_.text.end(), '\n'), 21);
    EXPECT_NE(notes_.text.find("korvfw: korvfw.cfg line 21: unknown key \"svid\""),
              std::string::npos);
    EXPECT_EQ(notes_.text.find("line 22:"), std::string::npos);
    EXPECT_EQ(notes_.text.substr(notes_.text.rfind("korvfw: ")),
              "korvfw: korvfw.cfg: 980 more lines were ignored or taken otherwise than written\n");
}

TEST_F(ConfigNotesTest, AFileThatIsNotTextIsOneNote) {
    struct Case {
        std::string file;
        const char* notes;
    };
    // Each character is followed by a NUL after the FF FE mark. Every line is therefore cut at its
    // first NUL, and no setting is ever seen.
    auto utf16le = [](std::string_view text) {
        std::string out = "\xFF\xFE";
        for (char c : text) {
            out += c;
            out += '\0';
        }
        return out;
    };
    // The length 30 keeps the NUL inside the literal. That cuts the SSID line at "SS", so only
    // SVID is taken.
    const Case cases[] = {
        {utf16le("[Customer]\r\nSVID = 0x1A2B\r\n"),
         "korvfw: korvfw.cfg is not plain text (UTF-16: it starts with the byte order mark FF "
         "FE); each line was read only up to a NUL byte, and no setting was taken from it\n"},
        {std::string("[Customer]\nSVID = 1\nSS\0ID = 2\n", 30),
         "korvfw: korvfw.cfg is not plain text (it holds NUL bytes); each line was read only up "
         "to a NUL byte, and only SVID was taken from it\n"},
    };
    for (const Case& c : cases) {
        config_reset();
        notes_.text.clear();
        EXPECT_EQ(load_from(c.file), 1);
        EXPECT_EQ(notes_.text, c.notes);
    }
    // The last case's SVID=1 is checked here. config_reset ran before that case, and the UTF-16
    // case had set nothing anyway.
    EXPECT_EQ(config_svid(), 1);
}

// A file that is there under another case, or cannot be read, is said so;
// a plain absence is normal and says nothing.
TEST_F(ConfigNotesTest, AFileThatWasNotReadSaysWhy) {
    TempFolder folder;
    // Plain absence returns 0 with no note. A file whose name differs only in case is noted but
    // still not read.
    EXPECT_EQ(load_config(), 0);
    EXPECT_EQ(notes_.text, "");
    TempFolder::write_file("KORVFW.CFG", "[Customer]\nSVID = 0x1A2B\n");
    EXPECT_EQ(load_config(), 0);
    EXPECT_EQ(notes_.text,
              "korvfw: korvfw.cfg not found; KORVFW.CFG was not read: file names are "
              "case-sensitive\n");
    std::filesystem::remove("KORVFW.CFG");
    std::filesystem::create_directory("korvfw.cfg");
    notes_.text.clear();
    EXPECT_EQ(load_config(), 0);
    EXPECT_EQ(notes_.text,
              "korvfw: korvfw.cfg cannot be read (not a regular file); no setting was taken from "
              "it\n");
    expect_tables_untouched();
}

TEST(TextFile, TextModeOnBinaryReads) {
    using Pieces = std::vector<std::string>;
    // TextFile reads a binary file as text mode would. CR LF becomes LF and a lone CR stays.
    // Ctrl-Z ends the file even mid-line ("a\r\x1A\nb" gives only "a\r"). Each piece holds at most
    // 255 characters, ending at and including its LF.
    EXPECT_EQ(read_pieces(""), Pieces{});
    EXPECT_EQ(read_pieces("abc"), (Pieces{"abc"}));
    EXPECT_EQ(read_pieces("a\r\nb\r\n"), (Pieces{"a\n", "b\n"}));
    EXPECT_EQ(read_pieces("a\rb\n"), (Pieces{"a\rb\n"}));
    EXPECT_EQ(read_pieces("a\r\r\nb"), (Pieces{"a\r\n", "b"}));
    EXPECT_EQ(read_pieces("a\r"), (Pieces{"a\r"}));
    EXPECT_EQ(read_pieces("a\r\x1A\nb"), (Pieces{"a\r"}));
    EXPECT_EQ(read_pieces("ab\x1A\ncd"), (Pieces{"ab"}));
    EXPECT_EQ(read_pieces("\x1A"
                          "ab"),
              Pieces{});
    EXPECT_EQ(read_pieces(std::string(300, 'x') + "\n"),
              (Pieces{std::string(255, 'x'), std::string(45, 'x') + "\n"}));
    // Exactly 255 characters fill a piece, so the LF that follows comes out as a piece of its own.
    EXPECT_EQ(read_pieces(std::string(255, 'x') + "\n"), (Pieces{std::string(255, 'x'), "\n"}));
    // The CR LF pair is one character by the time the pieces are counted.
    EXPECT_EQ(read_pieces(std::string(254, 'x') + "\r\ny"),
              (Pieces{std::string(254, 'x') + "\n", "y"}));
}

TEST(TextFile, NulBytesAreStoredAndCounted) {
    TempFolder folder;
    TempFolder::write_file("text", std::string_view("ab\0cd\nef", 8));
    TextFile file(std::fopen("text", "rb"));
    char buffer[CONFIG_LINE_BUFFER_SIZE];
    ASSERT_TRUE(file.read_line(buffer));
    // A NUL does not end a piece: the bytes run to the LF and a NUL follows them. Scanners that
    // stop at the first NUL see only "ab".
    EXPECT_EQ(std::string_view(buffer, 7), std::string_view("ab\0cd\n\0", 7));
    ASSERT_TRUE(file.read_line(buffer));
    EXPECT_STREQ(buffer, "ef");
    EXPECT_FALSE(file.read_line(buffer));
}

// Outside input of any shape is read to its end and sets only what the rules say.
class ConfigBadInput : public ConfigTest {};

std::string garbage(std::size_t size, bool allow_bracket) {
    std::string bytes;
    bytes.reserve(size);
    // A fixed seed makes each run produce the same bytes, taken from bits 16 to 23 of the state.
    // Ctrl-Z is skipped because it would end the file early.
    std::uint32_t state = 12345;
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        char c = static_cast<char>(state >> 16);
        if (c == '\x1A' || (!allow_bracket && c == '[')) {
            continue;
        }
        bytes += c;
    }
    return bytes;
}

TEST_F(ConfigBadInput, BinaryGarbage) {
    // Without a "[" no section ever opens.
    EXPECT_EQ(load_from(garbage(1 << 20, false)), 1);
    expect_tables_untouched();
    config_reset();
    // With brackets allowed, sections may open and set anything. The test only requires the load
    // to read to the end and return 1.
    EXPECT_EQ(load_from(garbage(1 << 20, true)), 1);
}

TEST_F(ConfigBadInput, OneHugeLine) {
    // The 4 MiB line is cut into 255-character pieces, none of which holds an "=". The SVID=9 line
    // after it is read normally.
    EXPECT_EQ(load_from("[Customer]\n" + std::string(4 << 20, 'A') + "\nSVID=9\n"), 1);
    EXPECT_EQ(config_svid(), 9);
    EXPECT_EQ(register_overrides[1].flags, 0u);
}

TEST_F(ConfigBadInput, TenThousandCharacterKey) {
    // The key's pieces are all 'K's and match no name, so the "=1" in the last piece sets nothing
    // and NEWFILE (config_keys[2]) stays clear.
    EXPECT_EQ(load_from("[Customer]\n" + std::string(10000, 'K') + "=1\nSVID=3\n"), 1);
    EXPECT_EQ(config_svid(), 3);
    EXPECT_EQ(register_overrides[1].flags, 0u);
    EXPECT_EQ(config_keys[2].flags, 0u);
}

TEST_F(ConfigBadInput, AMillionLines) {
    std::string text = "[Customer]\n";
    char line[32];
    for (int i = 0; i < 1000000; ++i) {
        int n = std::snprintf(line, sizeof line, "SSID=%x\n", i);
        text.append(line, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(load_from(text), 1);
    // The last line is SSID=f423f, which is 999999. Each line replaces the one before, and
    // config_ssid returns only the low 16 bits.
    EXPECT_EQ(register_overrides[1].value, 999999u);
    EXPECT_EQ(config_ssid(), 999999 & 0xFFFF);
    EXPECT_EQ(register_overrides[0].flags, 0u);
}

}  // namespace
}  // namespace korvfw
