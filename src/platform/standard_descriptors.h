// SPDX-License-Identifier: Apache-2.0
// Standard input, output and error that the caller left closed.
#pragma once

namespace korvfw {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (a cron
// job or a daemon that closed its descriptors), so that no file the program
// opens later becomes its standard output or error and receives its text.
// The programs call it first thing in main, before any other file is opened.
// Where /dev/null cannot be opened, a pipe with no other end stands in.
void keep_standard_descriptors();

}  // namespace korvfw
