// SPDX-License-Identifier: Apache-2.0
#include "sim/front/machine_run.h"

#include <utility>

#include "sim/machine_file/write_back.h"

namespace korvfw::sim {

bool MachineRun::load(const std::string& machine_file, const std::vector<std::string>& tool_words,
                      std::ostream& err) {
    // file_ is set first because the lock's waiting note names it.
    file_ = machine_file;
    lock_.waiting_note =
        program_ + ": " + file_ + ": waiting for another run on this machine file to finish\n";
    MachineSetup setup;
    std::string error;
    // The lock goes into load_machine_file and is kept in lock_ until this object is destroyed.
    // Flash files are checked against the tool's words relative to the current folder.
    if (!load_machine_file(file_, setup, error, &lock_) ||
        !check_flash_files(setup, tool_words, ".", error)) {
        err << program_ << ": " << file_ << ": " << error << '\n';
        return false;
    }
    path_ = setup.path;
    // setup's text is moved out here, before build_machine takes the rest of setup.
    text_ = std::move(setup.text);
    time_scale_ = setup.time_scale;
    build_machine(std::move(setup), machine_);
    return true;
}

bool MachineRun::write_back(std::ostream& err) {
    // The machine is settled before write_back reads it.
    machine_.settle();
    return sim::write_back(machine_, path_, text_, err, program_);
}

}  // namespace korvfw::sim
