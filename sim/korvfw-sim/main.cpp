// SPDX-License-Identifier: Apache-2.0
// korvfw-sim: the tool against the simulated machine of a machine file.
#include <iostream>

#include "cli/entry.h"
#include "sim/korvfw-sim/sim_main.h"

int main(int argc, char** argv) {
    return korvfw::sim::sim_main(argc, argv, &korvfw::tool_main, std::cerr, std::cout);
}
