// SPDX-License-Identifier: Apache-2.0
// korvfw-sim's run with a stand-in for the tool: arguments, the installed
// machine and clock, the exit status and the statistics.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/port_io.h"
#include "sim/korvfw-sim/sim_main.h"
#include "support/temp_dir.h"

namespace korvfw::sim {
namespace {

using korvfw::test::read_file;
using korvfw::test::TempDir;
using korvfw::test::write_file;

std::vector<std::string> seen_words;
std::uint32_t seen_id = 0;

// Reads the ID dword of bus 2, device 0, function 0 through the installed
// backend, sleeps 5 ms of installed time, and exits with 1.
int fake_tool(int argc, char** argv, HardwareGate gate) {
    seen_words.assign(argv, argv + argc);
    EXPECT_EQ(argv[argc], nullptr);
    EXPECT_EQ(gate, nullptr);
    port_io().port_out32(0xCF8, 0x80020000u);
    seen_id = port_io().port_in32(0xCFC);
    delay_ms(5);
    return 1;
}

int run(std::vector<std::string> words, std::string& err, std::string* out = nullptr) {
    words.insert(words.begin(), "korvfw-sim");
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::ostringstream stream;
    std::ostringstream out_stream;
    seen_words.clear();
    seen_id = 0;
    int status =
        sim_main(static_cast<int>(words.size()), argv.data(), &fake_tool, stream, out_stream);
    err = stream.str();
    if (out != nullptr) {
        *out = out_stream.str();
    }
    return status;
}

TEST(SimMain, RunsTheToolOnTheMachineAndPrintsStatistics) {
    TempDir dir;
    const std::string file = (dir / "m.json").string();
    write_file(file, R"({"controllers": [{"bus": 2, "device": 0, "function": 0,
        "vendor_id": "0x4D6A", "device_id": "0x3960"}]})");
    std::string err;
    EXPECT_EQ(run({"--stats", file, "/D", "--stats"}, err), 1);
    EXPECT_EQ(seen_words, (std::vector<std::string>{"korvfw", "/D", "--stats"}));
    EXPECT_EQ(seen_id, 0x39604D6Au);
    // The host's CPU time varies from run to run; only its form is fixed.
    EXPECT_THAT(
        err, ::testing::MatchesRegex("port_operations: 2\nconfig_accesses: 1\nmailbox_commands: 0\n"
                                     "simulated_ms: 5\nhost_cpu_ms: [0-9]+\\.[0-9]{3}\n"
                                     "overhead: [0-9]+\\.[0-9]{6}\n"
                                     "activations_under_driver: 0\n"
                                     "flash_writes_while_running: 0\n"));
    // Both backends are taken back after the run.
    EXPECT_EQ(port_io().port_in32(0xCFC), 0xFFFFFFFFu);

    EXPECT_EQ(run({file}, err), 1);
    EXPECT_EQ(seen_words, (std::vector<std::string>{"korvfw"}));
    EXPECT_EQ(err, "");
}

TEST(SimMain, AnUnusableCommandLineOrMachineFileEndsWithStatusTwo) {
    TempDir dir;
    write_file(dir / "bad.json", R"({"controllers": [{"bus": 300}]})");
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const std::string usage = "usage: korvfw-sim [--stats] MACHINE_FILE [WORD...]\n";
    const Case cases[] = {
        {{}, "korvfw-sim: no machine file given\n" + usage},
        {{"--stats"}, "korvfw-sim: no machine file given\n" + usage},
        {{"--stats", "--"}, "korvfw-sim: no machine file given\n" + usage},
        {{"--verbose", "m.json"}, "korvfw-sim: unknown option \"--verbose\"\n" + usage},
        {{"-x", "m.json"}, "korvfw-sim: unknown option \"-x\"\n" + usage},
        {{"--", "-x"}, "korvfw-sim: -x: no such file\n"},
        {{(dir / "bad.json").string(), "/D"},
         "korvfw-sim: " + (dir / "bad.json").string() +
             ": controllers[0]: \"bus\" must be 0-255\n"},
        {{(dir / "none.json").string()},
         "korvfw-sim: " + (dir / "none.json").string() + ": no such file\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(run(c.words, err), SIM_EXIT_USAGE);
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(seen_words.empty());  // the tool did not run
    }
}

// No real bus needs a machine file over 1 MiB: a larger one is refused
// unread, the one that lists all 65,536 locations included.
TEST(SimMain, AMachineFileOverOneMebibyteIsRefused) {
    TempDir dir;
    const std::string one = R"({"controllers": [{"bus": 2, "device": 0, "function": 0,
        "vendor_id": "0x4D6A", "device_id": "0x3960"}]})";
    std::string every_location = R"({"controllers": [)";
    for (int slot = 0; slot < 0x10000; ++slot) {
        every_location += slot == 0 ? "{\"bus\":" : ",{\"bus\":";
        every_location += std::to_string(slot >> 8);
        every_location += ",\"device\":";
        every_location += std::to_string(slot >> 3 & 31);
        every_location += ",\"function\":";
        every_location += std::to_string(slot & 7);
        every_location += ",\"vendor_id\":1,\"device_id\":2}";
    }
    every_location += "]}";
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"exactly 1 MiB", one + std::string((1 << 20) - one.size(), ' '), false},
        {"one byte more", one + std::string((1 << 20) + 1 - one.size(), ' '), true},
        {"every location", every_location, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (dir / "m.json").string();
        write_file(file, c.text);
        std::string err;
        if (c.refused) {
            EXPECT_EQ(run({file, "/D"}, err), SIM_EXIT_USAGE);
            EXPECT_EQ(
                err, "korvfw-sim: " + file + ": larger than 1 MiB, too large for a machine file\n");
            EXPECT_TRUE(seen_words.empty());
        } else {
            EXPECT_EQ(run({file, "/D"}, err), 1);
            EXPECT_EQ(seen_id, 0x39604D6Au);
        }
    }
}

// Two runs on one machine file take turns: a run waits while another holds
// the file's lock, and then reads the file as the other left it, even when
// that one replaced it by a new file.
TEST(SimMain, RunsOnOneMachineFileTakeTurns) {
    TempDir dir;
    const std::string file = (dir / "m.json").string();
    write_file(file, R"({"controllers": [{"bus": 2, "device": 0, "function": 0,
        "vendor_id": "0x4D6A", "device_id": "0x3960"}]})");
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // The waiting run says so once, on the process's standard error.
    const std::string notes = (dir / "stderr.txt").string();
    const int saved_stderr = ::dup(2);
    const int notes_fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(notes_fd, 0);
    ::dup2(notes_fd, 2);
    ::close(notes_fd);

    std::atomic<bool> done{false};
    int status = -1;
    std::string err;
    std::thread second([&] {
        status = run({file, "/D"}, err);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    // What the first run leaves: a new file renamed over the name.
    write_file(dir / "new.json", R"({"controllers": [{"bus": 2, "device": 0, "function": 0,
        "vendor_id": "0x5E2B", "device_id": "0x7C30"}]})");
    std::filesystem::rename(dir / "new.json", file);
    ::close(held);
    second.join();
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(seen_id, 0x7C305E2Bu);
    EXPECT_EQ(read_file(notes),
              "korvfw-sim: " + file + ": waiting for another run on this machine file to finish\n");
}

TEST(SimMain, HelpAndVersionPrintOnStandardOutputWithoutLoadingTheMachine) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const Case cases[] = {
        {{"--help"}, sim_help_text()},
        {{"-h", "missing.json"}, sim_help_text()},
        {{"--stats", "--help", "/D"}, sim_help_text()},
        {{"--version"}, "korvfw-sim " KORVFW_VERSION "\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        std::string out;
        EXPECT_EQ(run(c.words, err, &out), 0);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, "");
        EXPECT_TRUE(seen_words.empty());
    }
    // After the machine file, the same words belong to the tool.
    TempDir dir;
    const std::string file = (dir / "m.json").string();
    write_file(file, R"({"controllers": []})");
    std::string err;
    EXPECT_EQ(run({file, "--help"}, err), 1);
    EXPECT_EQ(seen_words, (std::vector<std::string>{"korvfw", "--help"}));
}

TEST(SimMain, TheOverheadIsTheHostTimeOverTheSimulatedTime) {
    Machine machine;
    std::ostringstream out;
    print_stats(machine, 0.25, out);
    EXPECT_EQ(out.str(),
              "port_operations: 0\nconfig_accesses: 0\nmailbox_commands: 0\nsimulated_ms: 0\n"
              "host_cpu_ms: 0.250\noverhead: n/a\n"
              "activations_under_driver: 0\nflash_writes_while_running: 0\n");

    // 2.5 ms of host time over 3.0005 s of simulated time; the printed
    // milliseconds are truncated, the ratio is not.
    machine.clock().advance_us(3'000'500);
    out.str("");
    print_stats(machine, 2.5, out);
    EXPECT_EQ(out.str(),
              "port_operations: 0\nconfig_accesses: 0\nmailbox_commands: 0\nsimulated_ms: 3000\n"
              "host_cpu_ms: 2.500\noverhead: 0.000833\n"
              "activations_under_driver: 0\nflash_writes_while_running: 0\n");
    EXPECT_GT(host_cpu_ms(), 0.0);
}

}  // namespace
}  // namespace korvfw::sim
