// SPDX-License-Identifier: Apache-2.0
// tool_main from the command line to the exit status, on an empty bus: every
// operation that runs finds no controller (or, for update and verify, is not
// built yet), so its report is a single abort line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "base/verbose.h"
#include "cli/entry.h"
#include "cli/options.h"
#include "cli/tool_state.h"
#include "config/temp_folder.h"
#include "platform/port_io.h"

namespace korvfw {
namespace {

constexpr const char* NOT_FOUND = "\nProcess Aborted, Entity not found (-6)\n";
constexpr const char* NO_FILE = "\nProcess Aborted, File not found (-7)\n";

struct RunResult {
    std::string printed;  // after the opening empty line
    int status;
};

int gate_calls = 0;
bool gate_answer = true;
bool counting_gate() {
    ++gate_calls;
    return gate_answer;
}

class EntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_tool_state();
        port_io_install(nullptr);
        console_set_sink(&sink_);
        gate_calls = 0;
        gate_answer = true;
    }
    void TearDown() override {
        console_set_sink(nullptr);
        reset_tool_state();
    }

    // One fresh run of the words after the program name.
    RunResult run(std::vector<std::string> words, HardwareGate gate = nullptr) {
        reset_tool_state();
        sink_.text.clear();
        words.insert(words.begin(), "korvfw");
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        int status = tool_main(static_cast<int>(words.size()), argv.data(), gate);
        EXPECT_EQ(sink_.text.substr(0, 1), "\n") << "the opening empty line comes first";
        return {sink_.text.empty() ? "" : sink_.text.substr(1), status};
    }

    testing::TempFolder folder_;  // no korvfw.cfg, no image files
    StringSink sink_;
};

TEST_F(EntryTest, CommandLineRows) {
    struct Case {
        std::vector<std::string> words;
        std::string printed;
        int status;
    };
    const std::string usage = USAGE_TEXT;
    const Case cases[] = {
        {{}, usage, 0},
        {{"/?"}, usage, 0},
        {{"/X"}, usage, 0},
        {{"/D", "/X"}, usage, 0},
        {{"/U"}, usage, 0},
        {{"/D", "/U"}, usage, 0},
        {{"/D", "/C"}, "Invalid parameter (/C)\n", 1},
        {{"-D", "-C"}, "Invalid parameter (/C)\n", 1},
        {{"/d/C"}, "Invalid parameter (/C)\n", 1},
        {{"/dC"}, "Invalid parameter (/C)\n", 1},
        {{"/u", "fw.bin", "/d"}, "Invalid parameter (/d)\n", 1},
        {{"/T", "/u", "fw.bin"}, "Invalid parameter (/u)\n", 1},
        {{"-c", "-t"}, "Invalid parameter (/t)\n", 1},
        // A conflict ends the run at once: the later unknown letter is never seen.
        {{"/D", "/C", "/X"}, "Invalid parameter (/C)\n", 1},
        {{"/D", "/D"}, NOT_FOUND, 1},
        {{"/D", "/d"}, NOT_FOUND, 1},
        {{"/V"}, "", 0},
        {{"fw.bin", "/D"}, "", 0},
        {{"/D", "fw.bin"}, NOT_FOUND, 1},
        {{"/D", "--", "/C"}, NOT_FOUND, 1},
        {{"/t"}, NOT_FOUND, 1},
        {{"/C"}, NOT_FOUND, 1},
        {{"/U", "/D"}, NO_FILE, 1},
        {{"/Ufw.bin"}, NO_FILE, 1},
        {{"/U", "a.bin", "/U", "b.bin"}, NO_FILE, 1},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& w : c.words) {
            label += "[" + w + "]";
        }
        RunResult r = run(c.words);
        EXPECT_EQ(r.printed, c.printed) << label;
        EXPECT_EQ(r.status, c.status) << label;
    }
}

TEST_F(EntryTest, VerboseLettersCount) {
    struct Case {
        std::vector<std::string> words;
        int level;
    };
    const Case cases[] = {
        {{"/V", "/v", "/VV"}, 4}, {{"/V", "/D"}, 1}, {{"/D", "/V"}, 1}, {{"/VD"}, 1},
        {{"-vd", "-v"}, 2},
    };
    for (const Case& c : cases) {
        run(c.words);
        EXPECT_EQ(verbose_level(), c.level) << c.words[0];
    }
}

TEST_F(EntryTest, CheckWithoutControllersDoesNotReadTheConfigFile) {
    // Verbose, a missing file would print its own line; with no controller
    // the check stops before it looks.
    RunResult r = run({"/V", "/T"});
    EXPECT_EQ(r.printed, NOT_FOUND);
    EXPECT_EQ(r.status, 1);
}

TEST_F(EntryTest, GateRunsJustBeforeTheOperation) {
    gate_answer = false;
    RunResult refused = run({"/D"}, counting_gate);
    EXPECT_EQ(gate_calls, 1);
    EXPECT_EQ(refused.printed, "");  // the operation did not run
    EXPECT_EQ(refused.status, 1);

    gate_answer = true;
    RunResult allowed = run({"/D"}, counting_gate);
    EXPECT_EQ(gate_calls, 2);
    EXPECT_EQ(allowed.printed, NOT_FOUND);

    // No operation chosen: usage, conflict, verbose only, nothing at all.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{}, {"/X"}, {"/D", "/C"}, {"/V"}, {"fw.bin"}}) {
        run(words, counting_gate);
    }
    EXPECT_EQ(gate_calls, 2);
}

}  // namespace
}  // namespace korvfw
