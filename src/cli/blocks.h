// Pieces of the per-controller loop that every operation shares.
#pragma once

#include "base/status.h"

namespace korvfw {

// Makes table position index current and prints its header line, counted from 1.
void open_controller_block(int index);

// An operation that cannot start (or stops before its loop) reports the status
// once, as an abort line, and returns it.
StatusCode cannot_start(StatusCode status);

}  // namespace korvfw
