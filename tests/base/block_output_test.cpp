// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/block_output.h"
#include "base/block_scope.h"
#include "base/console.h"

namespace korvfw {
namespace {

// Every write that reaches the output, piece by piece.
class PieceSink : public ConsoleSink {
  public:
    void write(const char* data, std::size_t size) override { pieces.emplace_back(data, size); }
    std::vector<std::string> pieces;
};

// Steps: a block index prints a piece ("i:text"), or finishes ("i!"). The
// output must hold the blocks in order, the live block piece by piece and a
// later block whole, at the moment the block before it is out.
TEST(OrderedBlockOutput, TheFirstUnfinishedBlockIsLiveAndLaterOnesComeWhole) {
    struct Case {
        const char* name;
        int count;
        std::vector<std::string> steps;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"one after the other", 2, {"0:a", "0:b", "0!", "1:c", "1!"}, {"a", "b", "c"}},
        {"a later block waits for the first",
         3,
         {"1:c", "0:a", "2:e", "1:d", "1!", "2!", "0:b", "0!"},
         {"a", "b", "cd", "e"}},
        {"the next block goes live as far as it got",
         2,
         {"0:a", "1:c", "0!", "1:d", "1!"},
         {"a", "c", "d"}},
        {"an empty block", 3, {"1!", "0!", "2:x", "2!"}, {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceSink out;
        OrderedBlockOutput blocks(&out, c.count);
        for (const std::string& step : c.steps) {
            const int index = step[0] - '0';
            if (step[1] == '!') {
                blocks.finish(index);
            } else {
                const std::string text = step.substr(2);
                blocks.block(index)->write(text.data(), text.size());
            }
        }
        EXPECT_EQ(out.pieces, c.pieces);
        EXPECT_EQ(blocks.first_unwritten(), c.count);
    }
}

// A finished block's kept text goes out before the next block becomes the
// live one, so that the new live block (and its progress line) never comes
// between the kept texts: each piece is written while the block before its own
// is still the live one.
TEST(OrderedBlockOutput, KeptTextGoesOutBeforeTheNextBlockIsLive) {
    class LiveAtWrite : public ConsoleSink {
      public:
        void write(const char* data, std::size_t size) override {
            pieces.push_back(std::string(data, size) + "@" + std::to_string(blocks->live_block()));
        }
        OrderedBlockOutput* blocks = nullptr;
        std::vector<std::string> pieces;
    };
    LiveAtWrite out;
    OrderedBlockOutput blocks(&out, 4);
    out.blocks = &blocks;
    blocks.block(1)->write("b", 1);
    blocks.block(2)->write("c", 1);
    blocks.block(3)->write("d", 1);
    blocks.finish(2);
    blocks.block(0)->write("a", 1);
    blocks.finish(1);
    blocks.finish(0);
    blocks.block(3)->write("e", 1);
    blocks.finish(3);
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"a@0", "b@0", "c@0", "d@0", "e@3"}));
}

// Blocks printed from their own threads at once come out in order, each whole.
TEST(OrderedBlockOutput, BlocksPrintedOnThreadsComeOutInOrder) {
    StringSink out;
    constexpr int COUNT = 10;
    OrderedBlockOutput blocks(&out, COUNT);
    std::vector<std::thread> threads;
    for (int i = 0; i < COUNT; ++i) {
        threads.emplace_back([&blocks, i] {
            BlockScope scope;
            scope.console = blocks.block(i);
            const BlockInHand in_hand(scope);
            for (int line = 0; line < 100; ++line) {
                console_print("%d.%d\n", i, line);
            }
            blocks.finish(i);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::string expected;
    for (int i = 0; i < COUNT; ++i) {
        for (int line = 0; line < 100; ++line) {
            expected += std::to_string(i);
            expected += '.';
            expected += std::to_string(line);
            expected += '\n';
        }
    }
    EXPECT_EQ(out.text, expected);
}

}  // namespace
}  // namespace korvfw
