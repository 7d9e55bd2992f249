// SPDX-License-Identifier: Apache-2.0
// The block in hand: a block's scope comes before the thread's own while it
// is in hand and gives way to the one before it after; outside any block each
// thread keeps a scope of its own.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/block_scope.h"
#include "base/console.h"
#include "base/note.h"
#include "base/run_record.h"

namespace korvfw {
namespace {

TEST(BlockScope, ABlockInHandComesFirstAndGivesWayToTheOneBefore) {
    StringSink out;
    StringSink notes;
    console_set_sink(&out);
    note_set_sink(&notes);
    RunRecord record;
    record.controllers.resize(2);
    run_record_install(&record);
    const PciLocation own_controller{1, 0, 0};
    block_scope().controller = &own_controller;

    StringSink first_out;
    StringSink first_notes;
    BlockScope first;
    first.console = &first_out;
    first.notes = &first_notes;
    first.index = 0;
    {
        const BlockInHand in_first(first);
        console_print("a");
        console_note("b\n");
        EXPECT_EQ(block_scope().controller, nullptr);
        BlockScope second;  // prints and notes where the installed sinks are
        second.index = 1;
        {
            const BlockInHand in_second(second);
            console_print("c");
            console_note("d\n");
        }
        console_print("e");
    }
    console_print("f");
    console_note("g\n");
    EXPECT_EQ(block_scope().controller, &own_controller);

    block_scope().controller = nullptr;
    run_record_install(nullptr);
    note_set_sink(nullptr);
    console_set_sink(nullptr);
    EXPECT_EQ(first_out.text, "ae");
    EXPECT_EQ(first_notes.text, "korvfw: b\n");
    EXPECT_EQ(out.text, "cf");
    EXPECT_EQ(notes.text, "korvfw: d\nkorvfw: g\n");
    ASSERT_EQ(record.controllers[0].notes.size(), 1u);
    EXPECT_EQ(record.controllers[0].notes[0].text, "b");
    ASSERT_EQ(record.controllers[1].notes.size(), 1u);
    EXPECT_EQ(record.controllers[1].notes[0].text, "d");
    ASSERT_EQ(record.notes.size(), 1u);
    EXPECT_EQ(record.notes[0].text, "g");
}

TEST(BlockScope, EachThreadHasItsOwnOutsideBlocks) {
    block_scope().refused = true;
    bool other_refused = true;
    std::thread other([&other_refused] {
        other_refused = block_scope().refused;
        block_scope().refused = true;
    });
    other.join();
    EXPECT_FALSE(other_refused);
    EXPECT_TRUE(block_scope().refused);
    block_scope().refused = false;
}

}  // namespace
}  // namespace korvfw
