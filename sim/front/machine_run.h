// SPDX-License-Identifier: Apache-2.0
// What every front of the simulator does around its own work: before, the
// machine file's lock, the machine loaded, checked and built; after, the
// machine settled and written back.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "sim/machine_file/machine_file.h"
#include "sim/model/machine.h"

namespace korvfw::sim {

class MachineRun {
  public:
    // `program` names the front in its messages ("korvfw-sim").
    explicit MachineRun(std::string program) : program_(std::move(program)) {}
    MachineRun(const MachineRun&) = delete;
    MachineRun& operator=(const MachineRun&) = delete;

    // Takes the machine file's lock, held until this object goes: runs on one
    // machine file take turns, and one that waits says so once on standard
    // error ("PROGRAM: FILE: waiting for another run on this machine file to
    // finish"). Then loads the file, refuses flash files that would overwrite
    // a file of the run (`tool_words`: the tool's command line, run in this
    // process's folder) and builds the machine. On failure, one line
    // "PROGRAM: FILE: ERROR" on `err` and false.
    bool load(const std::string& machine_file, const std::vector<std::string>& tool_words,
              std::ostream& err);

    Machine& machine() { return machine_; }
    const std::string& file() const { return file_; }
    // The machine file's time_scale; 0: as fast as the host allows.
    double time_scale() const { return time_scale_; }
    // The scale for a machine that follows the wall clock, where 0 means 1.
    double wall_time_scale() const { return time_scale_ > 0 ? time_scale_ : 1.0; }

    // Settles the machine and writes back what the run changed (write_back);
    // false after a failed write-back, its lines on `err`.
    bool write_back(std::ostream& err);

  private:
    std::string program_;
    std::string file_;
    MachineFileLock lock_;
    std::filesystem::path path_;
    std::string text_;
    double time_scale_ = 0;
    Machine machine_;
};

}  // namespace korvfw::sim
