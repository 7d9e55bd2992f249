// SPDX-License-Identifier: Apache-2.0
// After a run, what the run changed goes back to the files the machine came
// from: each changed flash to its flash_file, each changed running version
// into the machine file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/types.h"
#include "platform/replace_file.h"
#include "sim/model/machine.h"

namespace korvfw::sim {

// Whether the flash holds anything other than the file padded with 0xFF, the
// way the file was loaded; a missing file is an erased chip. The file is read
// in slices, never whole. On a read error returns true (write it again).
bool flash_differs_from_file(const std::vector<std::uint8_t>& flash,
                             const std::filesystem::path& file);

// The machine file's text with running_version set in the controllers listed
// (index in the "controllers" list, version). Key order and every other value
// are kept; the layout becomes two-space indentation. False on text that is
// not a machine file.
bool set_running_versions(const std::string& text,
                          const std::vector<std::pair<std::size_t, FirmwareVersion>>& versions,
                          std::string& out, std::string& error);

// One change to a controller of the machine file (index in its "controllers"
// list): key set to a string value, or removed when value is empty.
struct ControllerKeyEdit {
    std::size_t index;
    std::string key;
    std::optional<std::string> value;
};

// The machine file's text with the edits made, kept and laid out as
// set_running_versions keeps it.
bool edit_controllers(const std::string& text, const std::vector<ControllerKeyEdit>& edits,
                      std::string& out, std::string& error);

// Writes back every controller's flash that the run changed, then, only when
// every flash file was written, the machine file when a running version must
// be kept in it, or when the kernel driver bound to a function at the end
// (korvfw-pcifs) is not the one it names (see docs/machine-file.md).
// The controllers of machine are those of the machine file, in file order;
// an empty machine_file writes flash files only. Each failure is one line on
// err, "PROGRAM: FILE: cannot write: REASON", PROGRAM naming the program that
// writes; returns false after any.
bool write_back(Machine& machine, const std::filesystem::path& machine_file,
                const std::string& machine_text, std::ostream& err,
                std::string_view program = "korvfw-sim");

}  // namespace korvfw::sim
