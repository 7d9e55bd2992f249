// SPDX-License-Identifier: Apache-2.0
// The tool's entry point, shared by korvfw and korvfw-sim.
#pragma once

namespace korvfw {

// Called once an operation has been chosen, just before it runs: a hardware
// backend takes its lock and checks its rights here. On refusal it prints its
// own one-line reason and returns false, and the run ends with exit status 1.
using HardwareGate = bool (*)();

// Runs one command line (word 0 is the program name) against the installed
// port and clock backends; the result is the exit status, 0 or 1.
int tool_main(int argc, char** argv, HardwareGate gate = nullptr);

}  // namespace korvfw
