// SPDX-License-Identifier: Apache-2.0
// A termination signal at chosen points of /U, /C, /D and /T on a simulated
// machine of two controllers, in process: the signal arrives when a given
// piece of text has been printed (and, optionally, a number of port
// operations later). A controller whose flash work has begun is finished
// whole; the run then stops with its interruption line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "cli/entry.h"
#include "cli/tool_state.h"
#include "flash/catalogue.h"
#include "platform/clock.h"
#include "platform/port_io.h"
#include "platform/system_log.h"
#include "sim/model/machine.h"
#include "support/fake_stop_signals.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

using sim::ControllerSetup;
using sim::Machine;

const FirmwareVersion OLD_VERSION{{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};
const FirmwareVersion NEW_VERSION{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}};

// Two-section controllers holding the old image in both sections.
ControllerSetup controller(int bus) {
    ControllerSetup setup;
    setup.location = {bus, 0, 0};
    setup.vendor_id = 0x5E2B;
    setup.device_id = 0x7C30;
    setup.running_version = OLD_VERSION;
    setup.running_version_given = true;
    setup.flash_part = find_flash_part_by_name("MX25L1021E");
    setup.flash.assign(flash_part_bytes(*setup.flash_part), 0xFF);
    const std::vector<std::uint8_t> old_image =
        test::image_bytes({.version = OLD_VERSION, .code_size = 8000, .seed = 7});
    std::copy(old_image.begin(), old_image.end(), setup.flash.begin());
    std::copy(old_image.begin(), old_image.end(), setup.flash.begin() + 0x10000);
    return setup;
}

// The point where the signal arrives: once `text` has been printed, after
// `port_operations` more port operations. An empty text: never.
struct Point {
    std::string text;
    int port_operations = 0;
};

// Collects the output and forwards port operations to the machine, sending
// the signal at the point. It counts on one thread: it keeps PortIo's
// parallel_functions() false, so the blocks run one after the other.
class SignalAtPoint : public ConsoleSink, public PortIo {
  public:
    SignalAtPoint(Machine& machine, test::FakeStopSignals& signals, Point point)
        : machine_(machine), signals_(signals), point_(std::move(point)) {}

    void write(const char* data, std::size_t size) override {
        text.append(data, size);
        if (!seen_ && !point_.text.empty() && text.find(point_.text) != std::string::npos) {
            seen_ = true;
            countdown_ = point_.port_operations;
            step();
        }
    }
    void port_out32(std::uint16_t port, std::uint32_t value) override {
        step();
        machine_.port_out32(port, value);
    }
    std::uint32_t port_in32(std::uint16_t port) override {
        step();
        return machine_.port_in32(port);
    }
    void port_out8(std::uint16_t port, std::uint8_t value) override {
        step();
        machine_.port_out8(port, value);
    }
    std::uint8_t port_in8(std::uint16_t port) override {
        step();
        return machine_.port_in8(port);
    }

    std::string text;
    std::string printed_at_arrival;

  private:
    void step() {
        if (countdown_ == 0) {
            signals_.arrive();
            printed_at_arrival = text;
        }
        if (countdown_ >= 0) {
            --countdown_;
        }
    }

    Machine& machine_;
    test::FakeStopSignals& signals_;
    Point point_;
    bool seen_ = false;
    int countdown_ = -1;
};

// Keeps the lines the update leaves in the system log.
class RecordingLog : public SystemLog {
  public:
    void record(bool failure, const char* line) override {
        lines.push_back(std::string(failure ? "failure: " : "") + line);
    }
    std::vector<std::string> lines;
};

// The tool's clock, with a stop: once `text` has been printed and the clock
// has been read `reads` more times, the process is taken to have been stopped
// for `stop_ms` right before that reading (SIGSTOP, then SIGCONT): the machine
// goes on meanwhile, and the tool finds the time gone when it looks.
class StoppedClock : public Clock {
  public:
    StoppedClock(Machine& machine, const std::string& printed, std::string text, int reads,
                 std::uint32_t stop_ms)
        : machine_(machine),
          printed_(printed),
          text_(std::move(text)),
          reads_(reads),
          stop_ms_(stop_ms) {}
    std::uint32_t now_ms() override {
        if (!text_.empty() && !stopped && printed_.find(text_) != std::string::npos &&
            reads_-- == 0) {
            stopped = true;
            machine_.clock().advance_us(std::uint64_t{stop_ms_} * 1000);
        }
        return machine_.clock().now_ms();
    }
    void sleep_ms(std::uint32_t ms) override { machine_.clock().sleep_ms(ms); }

    bool stopped = false;

  private:
    Machine& machine_;
    const std::string& printed_;
    std::string text_;
    int reads_;
    std::uint32_t stop_ms_;
};

struct Stop {
    std::string text;  // empty: no stop
    int clock_reads = 0;
    std::uint32_t ms = 0;
};

struct Outcome {
    std::vector<std::string> log;
    int status = 0;
    std::string out;
    bool arrived_held = false;
    std::string printed_at_arrival;
    int holds = 0;
    bool stopped = false;
    std::vector<std::vector<std::uint8_t>> flash;
    std::vector<FirmwareVersion> running;
};

class Interruption : public ::testing::Test {
  protected:
    void SetUp() override {
        start_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());  // no korvfw.cfg here
        const std::vector<std::uint8_t> bytes =
            test::image_bytes({.version = NEW_VERSION, .code_size = 8000, .seed = 9});
        test::write_file(folder_ / "fw.bin", std::string(bytes.begin(), bytes.end()));
    }
    void TearDown() override { std::filesystem::current_path(start_); }

    static Outcome run(std::vector<std::string> words, const Point& point, const Stop& stop = {}) {
        reset_tool_state();
        Machine machine;
        machine.add_controller(controller(3));
        machine.add_controller(controller(4));
        test::FakeStopSignals signals;
        SignalAtPoint at(machine, signals, point);
        StoppedClock clock(machine, at.text, stop.text, stop.clock_reads, stop.ms);
        console_set_sink(&at);
        std::optional<sim::MachineInstall> installed(std::in_place, machine, &at);
        clock_install(&clock);  // over the machine's own, on the one thread
        RecordingLog log;
        system_log_install(&log);
        words.insert(words.begin(), "korvfw");
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        Outcome result;
        result.status = tool_main(static_cast<int>(words.size()), argv.data());
        system_log_install(nullptr);
        result.log = log.lines;
        installed.reset();
        console_set_sink(nullptr);
        machine.settle();
        EXPECT_EQ(signals.watching, 0);
        EXPECT_FALSE(signals.held);
        result.out = std::move(at.text);
        result.arrived_held = signals.arrived_held;
        result.printed_at_arrival = at.printed_at_arrival;
        result.holds = signals.holds;
        result.stopped = clock.stopped;
        for (std::size_t i = 0; i < machine.controller_count(); ++i) {
            result.flash.push_back(machine.controller(i).flash());
            result.running.push_back(machine.controller(i).running_version());
        }
        return result;
    }

    test::TempDir folder_;
    std::filesystem::path start_;
};

TEST_F(Interruption, AnUpdateFinishesTheControllerInHandAndStopsBeforeTheNext) {
    const Outcome clean = run({"/U", "fw.bin"}, {});
    ASSERT_EQ(clean.status, 0) << clean.out;
    // One line per controller, none for reading operations. No korvfw.cfg and
    // an image without subsystem ID records: none is written.
    EXPECT_EQ(clean.log,
              (std::vector<std::string>{"update 0000:03:00.0 5e2b:7c30 flash MX25L1021E from "
                                        "120516_00_01_03 to 120516_00_01_04 subsystem "
                                        "none:none result OK",
                                        "update 0000:04:00.0 5e2b:7c30 flash MX25L1021E from "
                                        "120516_00_01_03 to 120516_00_01_04 subsystem "
                                        "none:none result OK"}));
    const Outcome untouched = run({"/D"}, {});
    const std::string block_1_end = "Verify Section 2  OK\n\n";
    const std::size_t block_2 = clean.out.find(block_1_end) + block_1_end.size();
    const std::string before_erase =
        clean.out.substr(0, clean.out.find("Start to update firmware...\n") + 28);

    struct Case {
        const char* where;
        Point point;
        bool first_updated;
    };
    const Case cases[] = {
        {"before the scan", {"\n", 0}, false},
        {"before the first erase", {"1 > Bus:0x03 Device:0x00 Function:0x00\n", 0}, false},
        {"during the erase", {"Update Section 1  ", 3}, true},
        {"during the programming", {"Update Section 1  ", 20'000}, true},
        {"between the sections", {"Verify Section 1  OK\n", 0}, true},
        {"during the activation", {"Verify Section 2  OK\n", 30}, true},
        {"at the end of the block", {block_1_end, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const Outcome r = run({"/U", "fw.bin"}, c.point);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.arrived_held, c.first_updated);
        // Nothing more was printed before the signal came: it landed in that step.
        EXPECT_TRUE(r.printed_at_arrival.ends_with(c.point.text));
        if (c.first_updated) {
            EXPECT_EQ(r.out, clean.out.substr(0, block_2) +
                                 "Process Interrupted, controllers not updated: 2\n");
            EXPECT_EQ(r.flash[0], clean.flash[0]);
            EXPECT_EQ(r.running[0], NEW_VERSION);
            EXPECT_EQ(r.log, (std::vector<std::string>{
                                 clean.log[0],
                                 "failure: update interrupted, controllers not updated: 2"}));
        } else {
            const std::string printed = c.point.text == "\n" ? "\n" : before_erase + "\n";
            EXPECT_EQ(r.out, printed + "Process Interrupted, controllers not updated: 1 2\n");
            EXPECT_EQ(r.holds, 0);
            EXPECT_EQ(r.log, (std::vector<std::string>{
                                 "failure: update interrupted, controllers not updated: 1 2"}));
            EXPECT_EQ(r.flash[0], untouched.flash[0]);
            EXPECT_EQ(r.running[0], OLD_VERSION);
        }
        EXPECT_EQ(r.flash[1], untouched.flash[1]);
        EXPECT_EQ(r.running[1], OLD_VERSION);
    }

    // Nothing is left out when the signal comes during the last controller:
    // the run ends as it would have.
    const Outcome last = run({"/U", "fw.bin"}, {"2 > Bus", 1000});
    EXPECT_TRUE(last.arrived_held);
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(last.out, clean.out);
    EXPECT_EQ(last.flash, clean.flash);
}

TEST_F(Interruption, AStopLongerThanAWaitDoesNotFailTheUpdate) {
    // Stopped for 4.5 s inside a wait, at points where the firmware is busy
    // (the erase, a programmed chunk, the activation) or answering a read:
    // every wait looks once more after its deadline and finds it done.
    const Outcome clean = run({"/U", "fw.bin"}, {});
    ASSERT_EQ(clean.status, 0) << clean.out;
    const Stop stops[] = {
        {"Update Section 1  ", 5, 4500},     {"Update Section 2  ", 5000, 4500},
        {"Verify Section 1  ", 301, 4500},   {"2 > Bus:0x04 Device:0x00 Function:0x00\n", 40, 4500},
        {"Verify Section 2  OK\n", 2, 4500},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.text + " + " + std::to_string(stop.clock_reads));
        const Outcome r = run({"/U", "fw.bin"}, {}, stop);
        EXPECT_TRUE(r.stopped);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, clean.out);
        EXPECT_EQ(r.flash, clean.flash);
        EXPECT_EQ(r.running, clean.running);
    }
}

TEST_F(Interruption, TheReadingOperationsStopBeforeTheNextBlock) {
    struct Case {
        std::vector<std::string> words;
        const char* done;
        const char* block_1_end;  // ends the first controller's block
    };
    const Case cases[] = {
        {{"/C"}, "verified", "Section 2  Pass\n\n"},
        {{"/D"}, "displayed", "Version : 120516_00_01_03\n\n"},
        {{"/T"}, "checked", "FAIL!\n\n"},
    };
    // /T needs a target to compare with.
    test::write_file("korvfw.cfg", "[Customer]\nFWVERSION1 = 0x120516\nFWVERSION2 = 0x000104\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        const std::string line = std::string("Process Interrupted, controllers not ") + c.done;
        Outcome r = run(c.words, {"\n", 0});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\n" + line + ": 1 2\n");
        r = run(c.words, {"1 > Bus", 0});
        EXPECT_EQ(r.status, 1);
        const std::size_t end = r.out.find(c.block_1_end);
        ASSERT_NE(end, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(end + std::string(c.block_1_end).size()), line + ": 2\n");
    }
}

}  // namespace
}  // namespace korvfw
