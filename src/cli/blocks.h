// SPDX-License-Identifier: Apache-2.0
// Pieces of the per-controller loop that every operation shares.
#pragma once

#include <functional>

#include "base/console.h"
#include "base/status.h"
#include "base/types.h"

namespace korvfw {

// Everything that belongs to one controller's block. The block's thread has
// this controller current (select_controller) and prints into the block's
// own output while the block runs.
struct BlockContext {
    int index = 0;                       // table position, from 0
    int count = 0;                       // controllers in the run
    PciLocation location = NO_LOCATION;  // set when the block opens
    StatusCode status = STATUS_OK;       // the block's result; < 0 counts as a failure
    bool interrupted = false;            // the block ended with the Process Interrupted line
    ConsoleSink* output = nullptr;       // the block's place in standard output
};

// Makes the context's controller current and prints its header line, counted from 1.
void open_controller_block(BlockContext& block);

// What became of the blocks of one run.
struct BlocksResult {
    int failures = 0;          // blocks whose status was a failure
    bool interrupted = false;  // the run stopped: its Process Interrupted line is out
};

// Runs one block per controller of the table, in table order, each with its
// context and output (standard output stays in table order), and stops the
// run where stops_before says so: before a block starts, stops_before(index)
// is asked, and a block that ends interrupted ends the run after it.
BlocksResult run_blocks(int count, const std::function<bool(int)>& stops_before,
                        const std::function<void(BlockContext&)>& block);

// Where a termination signal may end the run: before controller `index` of
// `count` starts, or (closes_block) inside its block before anything in it has
// changed. When a stop was requested, ends the open block with its empty line,
// prints "Process Interrupted, controllers not <done>: " and the positions
// index + 1 to count as the headers number them, and returns true.
bool stop_before(int index, int count, const char* done, bool closes_block = false);

// An operation that cannot start (or stops before its loop) reports the status
// once, as an abort line, and returns it.
StatusCode cannot_start(StatusCode status);

}  // namespace korvfw
