// SPDX-License-Identifier: Apache-2.0
// The front end's console reporting: the abort line, the controller header
// and the printed form of a firmware version.
#pragma once

#include <string>

#include "base/status.h"
#include "base/types.h"

namespace korvfw {

// The first configuration access the backend refused since the last mailbox
// command began, when the backend names a cause (hardware only):
// "PCI configuration write to 0000:03:00.0 refused: Operation not permitted".
// Printed once; nothing when no access was refused.
void report_refusal();

// "\nProcess Aborted, <name> (<code>)\n", and one more "\n" when the line
// closes a controller's block; a refusal (report_refusal) comes first.
void report_abort(StatusCode status, bool closes_block);

// "<position> > Bus:0xBB Device:0xDD Function:0xFF\n"; position counts from 1.
void print_controller_header(int position, PciLocation location);

// " 120516_00_01_04": a space, bytes 0-2 run together, then bytes 3, 4 and 5
// each after an underscore, all in lower-case hex.
void print_version(const FirmwareVersion& version, bool with_line_end);

}  // namespace korvfw
