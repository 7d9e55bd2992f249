// The front end's console reporting: the abort line, the controller header
// and the printed form of a firmware version.
#pragma once

#include "base/status.h"
#include "base/types.h"

namespace korvfw {

// "\nProcess Aborted, <name> (<code>)\n", and one more "\n" when the line
// closes a controller's block.
void report_abort(StatusCode status, bool closes_block);

// "<position> > Bus:0xBB Device:0xDD Function:0xFF\n"; position counts from 1.
void print_controller_header(int position, PciLocation location);

// " 120516_00_01_04": a space, bytes 0-2 run together, then bytes 3, 4 and 5
// each after an underscore, all in lower-case hex.
void print_version(const FirmwareVersion& version, bool with_line_end);

}  // namespace korvfw
