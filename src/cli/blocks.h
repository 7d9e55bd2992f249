// SPDX-License-Identifier: Apache-2.0
// Pieces of the per-controller loop that every operation shares.
#pragma once

#include "base/status.h"

namespace korvfw {

// Makes table position index current and prints its header line, counted from 1.
void open_controller_block(int index);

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
