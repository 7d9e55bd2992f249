// SPDX-License-Identifier: Apache-2.0
// korvfw-sim as a program: its own errors, its statistics, and the tool's
// output and exit status passed through unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "support/rehearsal_bench.h"
#include "support/run_program.h"

namespace korvfw {
namespace {

using test::ProgramResult;
using test::run_program;
using test::TempDir;
using test::write_file;

TEST(KorvfwSim, AnInvalidMachineFileStopsBeforeTheTool) {
    TempDir dir;
    write_file(dir / "m.json", R"({"controllers": [{"bus": 1, "device": 0, "function": 0,
        "vendor_id": 1, "device_id": 2, "probe_byte": 300}]})");
    ProgramResult r = run_program(KORVFW_SIM_PATH, {"m.json", "/D"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "korvfw-sim: m.json: controllers[0] (bus 1, device 0, function 0): \"probe_byte\" "
              "must be 0-255\n");

    r = run_program(KORVFW_SIM_PATH, {}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "korvfw-sim: no machine file given\n"
              "usage: korvfw-sim [--stats] MACHINE_FILE [WORD...]\n");
}

TEST(KorvfwSim, AnEmptyBusIsScannedWholeInVirtualTime) {
    TempDir dir;
    write_file(dir / "m.json", R"({"controllers": []})");
    ProgramResult r = run_program(KORVFW_SIM_PATH, {"--stats", "m.json", "/D"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\nProcess Aborted, Entity not found (-6)\n");
    // One pass over the 65,536 functions, sorted into the four ID pairs: an address write and a
    // data read each.
    // The host's CPU time varies from run to run; only its form is fixed.
    EXPECT_THAT(r.err, ::testing::MatchesRegex(
                           "korvfw: no supported controller among the 0 PCI functions found; "
                           "looked for vendor:device 5e2b:7c30, 4d6a:3960, 4d6a:3961 and "
                           "4d6a:3962\n"
                           "port_operations: 131072\nconfig_accesses: 65536\nmailbox_commands: 0\n"
                           "simulated_ms: 131\nhost_cpu_ms: [0-9]+\\.[0-9]{3}\n"
                           "overhead: [0-9]+\\.[0-9]{6}\n"
                           "activations_under_driver: 0\nflash_writes_while_running: 0\n"));
}

TEST(KorvfwSim, ATimeScaleMakesTheRunTakeItsShareOfWallTime) {
    TempDir dir;
    // The empty bus scan takes 131 ms of simulated time: 105 ms at 0.8.
    write_file(dir / "m.json", R"({"controllers": [], "time_scale": 0.8})");
    const auto start = std::chrono::steady_clock::now();
    ProgramResult r = run_program(KORVFW_SIM_PATH, {"m.json", "/D"}, dir.path());
    const auto wall = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\nProcess Aborted, Entity not found (-6)\n");
    EXPECT_GE(wall, std::chrono::milliseconds(104));

    write_file(dir / "m.json", R"({"controllers": [], "time_scale": -1})");
    r = run_program(KORVFW_SIM_PATH, {"m.json", "/D"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "korvfw-sim: m.json: \"time_scale\" must be 0, or a number from 0.001 to 1000, such "
              "as 0.1\n");
}

TEST(KorvfwSim, TheToolReadsEachControllersRunningVersion) {
    TempDir dir;
    write_file(dir / "m.json", R"({"controllers": [
        {"bus": 3, "device": 0, "function": 0, "vendor_id": "0x5E2B", "device_id": "0x7C30",
         "running_version": "120516_00_01_03", "probe_byte": "0x1A"},
        {"bus": 5, "device": 0, "function": 0, "vendor_id": "0x4D6A", "device_id": "0x3962",
         "faults": {"stall_after_commands": 1}}]})");
    ProgramResult r = run_program(KORVFW_SIM_PATH, {"m.json", "/D", "/V"}, dir.path());
    EXPECT_EQ(r.status, 0);
    // The stalled second controller took its probe only: its version read times out.
    EXPECT_EQ(r.out,
              "\n0xf382=1a\n0xf382=0\n"
              "1 > Bus:0x03 Device:0x00 Function:0x00\nVersion : 120516_00_01_03\n\n"
              "2 > Bus:0x05 Device:0x00 Function:0x00\nVersion : unknown\n\n");
    EXPECT_EQ(r.err, "");
}

// Ten controllers of three chip families, one write-protected: blocks of
// different lengths and results. Whether the blocks run one after the other or
// at once, each on its own time line, the same machine file gives the same
// output, statistics and files every time, whatever the host's scheduling,
// on the shared bus and on independent lines.
TEST(KorvfwSim, TheSameTenControllerMachineGivesTheSameRunEveryTime) {
    std::vector<std::string> runs;
    korvimg::ImageRecipe recipe;
    ASSERT_TRUE(korvimg::parse_version("120516_00_01_04", recipe.version));
    recipe.code_size = 8000;
    std::vector<std::uint8_t> image;
    std::string error;
    ASSERT_TRUE(korvimg::build_image(recipe, image, error)) << error;
    // The shared bus (the default), then independent lines, then the shared
    // bus with one latch for all threads (the pairs under the tool's lock).
    for (const std::string top : {"", "\"shared_bus\": false, ", "\"shared_latch\": true, "}) {
        std::string machine = "{" + top + "\"controllers\": [";
        for (int bus = 3; bus < 13; ++bus) {
            const char* part = bus == 5 ? "PM25LD010X" : bus == 8 ? "SST25VF010A" : "MX25L1021E";
            machine += std::string(bus > 3 ? ",\n" : "\n") + "{\"bus\": " + std::to_string(bus) +
                       ", \"device\": 0, \"function\": 0, \"vendor_id\": \"0x5E2B\", "
                       "\"device_id\": \"0x7C30\", \"running_version\": \"120516_00_01_03\", "
                       "\"flash_part\": \"" +
                       part + "\", \"flash_file\": \"flash-" + std::to_string(bus) + ".bin\"" +
                       (bus == 10 ? ", \"faults\": {\"write_protected\": true}" : "") + "}";
        }
        machine += "]}\n";

        // Everything a run leaves but the host's own times.
        auto run = [&] {
            TempDir dir;
            write_file(dir / "m.json", machine);
            write_file(dir / "fw.bin", std::string(image.begin(), image.end()));
            std::string seen;
            for (const std::vector<std::string>& words :
                 {std::vector<std::string>{"--stats", "m.json", "/U", "fw.bin"},
                  std::vector<std::string>{"--stats", "m.json", "/C"}}) {
                const ProgramResult r = run_program(KORVFW_SIM_PATH, words, dir.path());
                seen += "status " + std::to_string(r.status) + "\n" + r.out;
                std::istringstream stats(r.err);
                for (std::string line; std::getline(stats, line);) {
                    if (!line.starts_with("host_cpu_ms: ") && !line.starts_with("overhead: ")) {
                        seen += line + "\n";
                    }
                }
            }
            seen += test::read_file(dir / "m.json");
            for (int bus = 3; bus < 13; ++bus) {
                // A chip the run never changed is not written: no file.
                const std::filesystem::path file = dir / ("flash-" + std::to_string(bus) + ".bin");
                seen += std::to_string(bus) + ": " +
                        (std::filesystem::exists(file)
                             ? std::to_string(std::hash<std::string>{}(test::read_file(file)))
                             : "none") +
                        "\n";
            }
            return seen;
        };
        const std::string first = run();
        EXPECT_NE(first.find("status 1\n"), std::string::npos) << first;  // the write-protected one
        EXPECT_NE(first.find("simulated_ms: "), std::string::npos) << first;
        EXPECT_EQ(run(), first) << top;
        runs.push_back(first);
    }
    // The controllers wait for each other on the shared bus: the run takes longer.
    auto simulated_ms = [](const std::string& seen) {
        const std::size_t at = seen.find("simulated_ms: ") + 14;
        return std::stoull(seen.substr(at, seen.find('\n', at) - at));
    };
    EXPECT_GT(simulated_ms(runs[0]), simulated_ms(runs[1]));
    // The lock orders the pairs on the bus; it adds no bus time.
    EXPECT_EQ(simulated_ms(runs[2]), simulated_ms(runs[0]));
}

// One CONFIG_ADDRESS for all threads, as raw x86 ports have: every operation
// prints the same, ends the same and leaves the same flash whether the
// controllers' blocks run at once (each address-and-data pair under the
// tool's lock) or one after another (SEQUENTIAL). Five functions of four
// chip families, one write-protected, two of them one device's.
TEST(KorvfwSim, OnOneLatchEveryOperationEndsTheSameAtOnceAsOneAfterAnother) {
    struct Fitted {
        int bus, function;
        const char* part;
        bool protect;
    };
    const std::vector<Fitted> fitted = {{3, 0, "MX25L1021E", false},
                                        {4, 0, "PM25LD010X", false},
                                        {5, 0, "SST25VF010A", true},
                                        {6, 0, "M25P10A", false},
                                        {6, 1, "MX25L1021E", false}};
    std::string machine = "{\"shared_latch\": true, \"controllers\": [";
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        const Fitted& f = fitted[i];
        machine += std::string(i > 0 ? ",\n" : "\n") + "{\"bus\": " + std::to_string(f.bus) +
                   ", \"device\": 0, \"function\": " + std::to_string(f.function) +
                   ", \"vendor_id\": \"0x5E2B\", \"device_id\": \"0x7C30\", \"flash_part\": \"" +
                   f.part + "\", \"flash_file\": \"flash-" + std::to_string(i) + ".bin\"" +
                   (f.protect ? ", \"faults\": {\"write_protected\": true}" : "") + "}";
    }
    machine += "]}\n";
    const std::vector<std::vector<std::string>> operations = {
        {"m.json", "/D", "/V"}, {"m.json", "/T", "/V"}, {"--stats", "m.json", "/U", "fw.bin"},
        {"m.json", "/C"},       {"m.json", "/T", "/V"}, {"m.json", "/D"}};

    // Each operation's status and output, then every file the runs left; and
    // the simulated time of the /U.
    auto run = [&](const std::string& sequential, double& update_ms) {
        TempDir dir;
        write_file(dir / "m.json", machine);
        write_file(dir / "fw.bin", test::bench_image(test::BENCH_NEW_VERSION, 7));
        for (std::size_t i = 0; i < fitted.size(); ++i) {
            write_file(dir / ("flash-" + std::to_string(i) + ".bin"),
                       test::bench_image(test::BENCH_OLD_VERSION, static_cast<std::uint32_t>(i)));
        }
        write_file(dir / "korvfw.cfg",
                   "[Customer]\nFWVERSION1 = 0x120516\nFWVERSION2 = 104\n" + sequential);
        std::string seen;
        for (const std::vector<std::string>& words : operations) {
            const ProgramResult r = run_program(KORVFW_SIM_PATH, words, dir.path());
            seen += "status " + std::to_string(r.status) + "\n" + r.out;
            if (words[0] == "--stats") {
                const std::size_t at = r.err.find("simulated_ms: ");
                update_ms = at == std::string::npos ? 0 : std::stod(r.err.substr(at + 14));
            } else {
                seen += r.err;
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().filename() != "korvfw.cfg") {
                seen += entry.path().filename().string() + ": " +
                        std::to_string(std::hash<std::string>{}(test::read_file(entry.path()))) +
                        "\n";
            }
        }
        return seen;
    };
    double at_once_ms = 0, one_after_another_ms = 0;
    const std::string at_once = run("", at_once_ms);
    const std::string one_after_another = run("SEQUENTIAL = 1\n", one_after_another_ms);
    EXPECT_NE(at_once.find("PASS!"), std::string::npos) << at_once;
    EXPECT_NE(at_once.find("FAIL!"), std::string::npos) << at_once;  // the write-protected one
    EXPECT_EQ(at_once, one_after_another);
    // The blocks did run at once: the /U took less simulated time.
    EXPECT_LT(at_once_ms, one_after_another_ms);
}

// The functions of one device are updated one after the other on its
// block's thread (they may share one flash chip or one reset): a device of
// two functions takes about twice one function's simulated time, while two
// devices still take about one's.
TEST(KorvfwSim, TheFunctionsOfOneDeviceAreUpdatedOneAfterTheOther) {
    // The simulated milliseconds of /U on controllers at (bus, function).
    auto simulated_ms = [&](const std::vector<std::pair<int, int>>& at) {
        TempDir dir;
        write_file(dir / "fw.bin", test::bench_image("120516_00_01_04", 4));
        std::string text = "{\"controllers\": [";
        for (std::size_t i = 0; i < at.size(); ++i) {
            // Appended, not "f" + ...: GCC 12 at -O3 warns of an overlap there.
            std::string flash = "f";
            flash += std::to_string(i);
            flash += ".bin";
            write_file(dir / flash, test::bench_image("120516_00_01_03", 3));
            text += std::string(i == 0 ? "" : ", ") + "{\"bus\": " + std::to_string(at[i].first) +
                    ", \"device\": 0, \"function\": " + std::to_string(at[i].second) +
                    ", \"vendor_id\": \"0x5E2B\", \"device_id\": \"0x7C30\", \"flash_part\": "
                    "\"MX25L1021E\", \"flash_file\": \"" +
                    flash + "\"}";
        }
        write_file(dir / "m.json", text + "]}\n");
        const ProgramResult r =
            run_program(KORVFW_SIM_PATH, {"--stats", "m.json", "/U", "fw.bin"}, dir.path());
        EXPECT_EQ(r.status, at.empty() ? 1 : 0) << r.out;
        const std::size_t at_ms = r.err.find("simulated_ms: ");
        EXPECT_NE(at_ms, std::string::npos) << r.err;
        return at_ms == std::string::npos ? 0.0 : std::stod(r.err.substr(at_ms + 14));
    };
    // The scan of the bus, the same for every run, is not the updates' time.
    const double scan = simulated_ms({});
    const double one = simulated_ms({{3, 0}}) - scan;
    const double one_device = simulated_ms({{3, 0}, {3, 1}}) - scan;
    const double two_devices = simulated_ms({{3, 0}, {4, 0}}) - scan;
    ASSERT_GT(one, 100.0);
    EXPECT_NEAR(one_device / one, 2.0, 0.1) << one << " " << one_device;
    EXPECT_NEAR(two_devices / one, 1.0, 0.1) << one << " " << two_devices;
    // On the shared bus, the device that runs its functions one after the
    // other and the one beside it take turns the same way on every run.
    const double mixed = simulated_ms({{3, 0}, {3, 1}, {4, 0}}) - scan;
    EXPECT_EQ(mixed, simulated_ms({{3, 0}, {3, 1}, {4, 0}}) - scan);
    EXPECT_NEAR(mixed / one, 2.0, 0.25) << one << " " << mixed;
}

}  // namespace
}  // namespace korvfw
