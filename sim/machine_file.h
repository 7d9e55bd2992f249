// The machine file: a JSON description of the simulated PCI functions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/controller.h"
#include "sim/machine.h"

namespace korvfw::sim {

struct MachineSetup {
    std::filesystem::path path;  // the machine file as named; empty when parsed from text
    std::string text;            // the text it was parsed from, kept for the write-back
    std::vector<ControllerSetup> controllers;  // in file order
    // Wall time per unit of simulated time; 0: as fast as the host allows.
    double time_scale = 0;
};

// Reads and checks a machine file and loads each flash_file. On failure returns
// false with `error` saying what is wrong, naming the key and the controller
// (the caller adds the file name).
bool load_machine_file(const std::filesystem::path& path, MachineSetup& out, std::string& error);

// The same from text; flash_file names are taken relative to `folder`.
bool parse_machine(const std::string& text, const std::filesystem::path& folder, MachineSetup& out,
                   std::string& error);

// Fits every controller of a checked setup into the machine, in file order.
void build_machine(MachineSetup setup, Machine& machine);

}  // namespace korvfw::sim
