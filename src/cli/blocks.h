// SPDX-License-Identifier: Apache-2.0
// Pieces of the per-controller loop that every operation shares.
#pragma once

#include <functional>

#include "base/status.h"
#include "base/types.h"

namespace korvfw {

// What an operation's block learns of its controller and tells of its result.
// While the block runs, its thread has the block's own scope in hand
// (base/block_scope.h): the controller it selects, its place in standard
// output, its notes and its port refusals are its own.
struct BlockContext {
    int index = 0;                       // table position, from 0
    int count = 0;                       // controllers in the run
    PciLocation location = NO_LOCATION;  // set when the block opens
    StatusCode status = STATUS_OK;       // the block's result; < 0 counts as a failure
    bool interrupted = false;            // the block ended with the Process Interrupted line
    // Whether a stop request may still end the run inside this block, before
    // anything in it has changed: true when the blocks run one after another;
    // false when they run at once, where every block that started finishes.
    bool may_stop = true;
};

// Makes the context's controller current and prints its header line, counted from 1.
void open_controller_block(BlockContext& block);

// What became of the blocks of one run.
struct BlocksResult {
    int failures = 0;          // blocks whose status was a failure
    bool interrupted = false;  // the run stopped: its Process Interrupted line is out
};

// What a block says as soon as a signal arrives while it holds them (see
// StopSignals::hold): the controller in hand is finished first, then the run
// stops before the next controller, or ends after the last one.
const char* held_block_note(const BlockContext& block);

// Runs one block per controller of the table, each with its context and a
// fresh scope of its own in hand (base/block_scope.h); standard output is in
// table order whichever way they run.
//
// At once, each device on its own thread, when there is more than one controller,
// the port backend takes accesses to different functions from different
// threads (PortIo::parallel_functions) and korvfw.cfg does not ask for
// SEQUENTIAL: the termination signals are held from before the first block
// starts until the last has ended, ends_run_before(0) is asked once, and a
// signal that comes during the blocks waits for all of them. The functions of
// one device (one bus and device number) run one after the other on their
// device's thread, in table order: a part may share one flash chip or one
// reset between them.
//
// Otherwise one after another, in table order, on the calling thread: before
// a block starts ends_run_before(index) is asked, and a block that ends
// interrupted ends the run after it.
//
// ends_run_before(index): whether the run ends before block index starts,
// its stop line printed (interrupt_if_stop_requested).
BlocksResult run_blocks(int count, const std::function<bool(int)>& ends_run_before,
                        const std::function<void(BlockContext&)>& block);

// Whether run_blocks would run `count` blocks at once.
bool blocks_run_at_once(int count);

// Where a termination signal may end the run: before controller `index` of
// `count` starts, or (closes_block) inside its block before anything in it has
// changed. When a stop was requested, ends the open block with its empty line,
// prints "Process Interrupted, controllers not <done>: " and the positions
// index + 1 to count as the headers number them, and returns true.
bool interrupt_if_stop_requested(int index, int count, const char* done, bool closes_block = false);

// An operation that cannot start (or stops before its loop) reports the status
// once, as an abort line, and returns it.
StatusCode cannot_start(StatusCode status);

}  // namespace korvfw
