// The tool's entry point, shared by korvfw and korvfw-sim.
#pragma once

namespace korvfw {

// Runs one command line (word 0 is the program name) against the installed
// port and clock backends; the result is the exit status, 0 or 1.
int tool_main(int argc, char** argv);

}  // namespace korvfw
