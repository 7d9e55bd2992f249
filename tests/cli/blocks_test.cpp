// SPDX-License-Identifier: Apache-2.0
// The controllers' blocks at once: each on its own thread, standard output
// and the notes in table order, the signals held over all of them, the
// platform's hooks called on every thread; and one after another where the backend or
// korvfw.cfg asks for it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/note.h"
#include "cli/blocks.h"
#include "config/config.h"
#include "platform/block_thread_hooks.h"
#include "platform/port_io.h"
#include "support/fake_stop_signals.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

// A bus whose functions may be reached from several threads at once.
class ParallelBus : public PortIo {
  public:
    void port_out32(std::uint16_t, std::uint32_t) override {}
    std::uint32_t port_in32(std::uint16_t) override { return 0xFFFFFFFFu; }
    void port_out8(std::uint16_t, std::uint8_t) override {}
    std::uint8_t port_in8(std::uint16_t) override { return 0xFF; }
    bool parallel_functions() const override { return parallel; }
    bool parallel = true;
};

// The hooks' calls, in order, with the thread that made each one.
class RecordingHooks : public BlockThreadHooks {
  public:
    void blocks_starting(int count) override { add("starting " + std::to_string(count)); }
    void block_entered(int index) override { add("entered " + std::to_string(index)); }
    void block_left(int index) override { add("left " + std::to_string(index)); }
    void block_follows(int index, int previous) override {
        add("follows " + std::to_string(index) + " " + std::to_string(previous));
    }
    void blocks_ended() override { add("ended"); }

    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
    }
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
};

// Lets no block finish before every one of them has started: blocks that
// did not run at once would wait here in vain (and time out).
class StartLine {
  public:
    explicit StartLine(int count) : waiting_(count) {}
    bool all_started() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            ready_.notify_all();
        }
        return ready_.wait_for(lock, std::chrono::seconds(20), [this] { return waiting_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    int waiting_;
};

class Blocks : public ::testing::Test {
  protected:
    void SetUp() override {
        config_reset();
        port_io_install(&bus_);
        block_thread_hooks_install(&hooks_);
        console_set_sink(&out_);
        note_set_sink(&notes_);
    }
    void TearDown() override {
        note_set_sink(nullptr);
        console_set_sink(nullptr);
        block_thread_hooks_install(nullptr);
        port_io_install(nullptr);
        config_reset();
    }

    // Each block prints two pieces and a note; later blocks finish first.
    BlocksResult run(int count, StartLine* start_line, test::FakeStopSignals* signals = nullptr) {
        return run_blocks(
            count, [count](int index) { return interrupt_if_stop_requested(index, count, "done"); },
            [&, count](BlockContext& block) {
                console_print("block %d of %d: ", block.index + 1, block.count);
                if (start_line != nullptr) {
                    EXPECT_TRUE(start_line->all_started()) << "block " << block.index;
                }
                if (signals != nullptr && block.index == count - 1) {
                    signals->arrive();  // in the middle of the blocks
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5 * (count - block.index)));
                console_note("note %d\n", block.index + 1);
                console_print("%s\n", block.may_stop ? "may stop" : "finishes");
                block.status = block.index == 1 ? STATUS_OK - 1 : STATUS_OK;
            });
    }

    static std::string expected_output(int count, const char* ending) {
        std::string text;
        for (int i = 1; i <= count; ++i) {
            text += "block " + std::to_string(i) + " of " + std::to_string(count) + ": " + ending +
                    "\n";
        }
        return text;
    }
    static std::string expected_notes(int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) {
            text += "korvfw: note " + std::to_string(i) + "\n";
        }
        return text;
    }

    ParallelBus bus_;
    RecordingHooks hooks_;
    StringSink out_;
    StringSink notes_;
};

TEST_F(Blocks, RunAtOnceWithOutputAndNotesInTableOrder) {
    test::FakeStopSignals signals;
    StartLine start_line(4);
    ASSERT_TRUE(blocks_run_at_once(4));
    const BlocksResult result = run(4, &start_line);
    EXPECT_EQ(result.failures, 1);
    EXPECT_FALSE(result.interrupted);
    EXPECT_EQ(out_.text, expected_output(4, "finishes"));
    EXPECT_EQ(notes_.text, expected_notes(4));
    // Held from before the first block until after the last.
    EXPECT_FALSE(signals.held);
    EXPECT_GE(signals.holds, 1);

    // The platform heard of every block on the block's own thread, between
    // the start and the end told on the run's thread.
    ASSERT_EQ(hooks_.events.size(), 10u);
    EXPECT_EQ(hooks_.events.front(), "starting 4");
    EXPECT_EQ(hooks_.events.back(), "ended");
    EXPECT_EQ(hooks_.threads.front(), std::this_thread::get_id());
    EXPECT_EQ(hooks_.threads.back(), std::this_thread::get_id());
    std::set<std::thread::id> block_threads;
    for (int index = 0; index < 4; ++index) {
        const std::string entered = "entered " + std::to_string(index);
        const std::string left = "left " + std::to_string(index);
        std::size_t in = 0;
        std::size_t out = 0;
        for (std::size_t i = 0; i < hooks_.events.size(); ++i) {
            in = hooks_.events[i] == entered ? i : in;
            out = hooks_.events[i] == left ? i : out;
        }
        ASSERT_LT(in, out) << index;
        EXPECT_EQ(hooks_.threads[in], hooks_.threads[out]);
        EXPECT_NE(hooks_.threads[in], std::this_thread::get_id());
        block_threads.insert(hooks_.threads[in]);
    }
    EXPECT_EQ(block_threads.size(), 4u);
}

TEST_F(Blocks, ASignalDuringTheBlocksWaitsForAllOfThem) {
    test::FakeStopSignals signals;
    signals.watch();
    const BlocksResult result = run(3, nullptr, &signals);
    EXPECT_TRUE(signals.arrived_held);
    EXPECT_FALSE(result.interrupted);
    EXPECT_EQ(out_.text, expected_output(3, "finishes"));
    // The request is there once the blocks are over, for the run to see.
    EXPECT_TRUE(signals.requested);
}

TEST_F(Blocks, AStopBeforeTheBlocksStartsNone) {
    test::FakeStopSignals signals;
    signals.watch();
    signals.arrive();
    const BlocksResult result = run(3, nullptr);
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(out_.text, "Process Interrupted, controllers not done: 1 2 3\n");
    EXPECT_TRUE(hooks_.events.empty());
}

// One controller, a backend with one address latch for all threads, or
// SEQUENTIAL in korvfw.cfg: one after another on the calling thread, with
// the same standard output, and a stop between blocks.
TEST_F(Blocks, OneAfterAnotherWhereAskedOrNeeded) {
    auto sequential_setting = [] {
        test::TempDir dir;
        test::write_file(dir / "korvfw.cfg", "[Customer]\nSEQUENTIAL = 1\n");
        const std::string here = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        load_config_quietly();
        std::filesystem::current_path(here);
    };
    struct Case {
        const char* name;
        int count;
        bool parallel_bus;
        bool sequential;
    };
    for (const Case& c :
         {Case{"one controller", 1, true, false}, Case{"one address latch", 3, false, false},
          Case{"SEQUENTIAL = 1", 3, true, true}}) {
        SCOPED_TRACE(c.name);
        config_reset();
        bus_.parallel = c.parallel_bus;
        if (c.sequential) {
            sequential_setting();
        }
        out_.text.clear();
        notes_.text.clear();
        hooks_.events.clear();
        EXPECT_FALSE(blocks_run_at_once(c.count));
        EXPECT_EQ(run(c.count, nullptr).failures, c.count > 1 ? 1 : 0);
        EXPECT_EQ(out_.text, expected_output(c.count, "may stop"));
        EXPECT_EQ(notes_.text, expected_notes(c.count));
        EXPECT_TRUE(hooks_.events.empty());
    }
    // A signal between two blocks stops the run before the next one.
    config_reset();
    bus_.parallel = false;
    out_.text.clear();
    test::FakeStopSignals signals;
    signals.watch();
    const BlocksResult result = run_blocks(
        3, [](int index) { return interrupt_if_stop_requested(index, 3, "done"); },
        [&signals](BlockContext& block) {
            console_print("block %d\n", block.index + 1);
            signals.arrive();
        });
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(out_.text, "block 1\nProcess Interrupted, controllers not done: 2 3\n");
}

}  // namespace
}  // namespace korvfw
