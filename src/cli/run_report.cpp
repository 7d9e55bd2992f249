// SPDX-License-Identifier: Apache-2.0
#include "cli/run_report.h"

#include <chrono>
#include <cstdlib>

#include "base/note.h"
#include "platform/replace_file.h"

namespace korvfw {
namespace {

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RunReport::RunReport(int argc, char** argv) {
    const char* path = std::getenv(REPORT_VARIABLE);
    // With the variable unset or empty, path_ stays empty and no record is installed, so finish
    // writes nothing and the destructor finds nothing to remove.
    if (path == nullptr || *path == '\0') {
        return;
    }
    path_ = path;
    record_.program = run_record_program_name();
    record_.version = run_record_program_version();
    // Starts at 1: word 0, the program name, is recorded separately through
    // run_record_program_name.
    for (int i = 1; i < argc; ++i) {
        record_.words.emplace_back(argv[i]);
    }
    record_.started_ms = wall_clock_ms();
    run_record_install(&record_);
}

RunReport::~RunReport() {
    // Removes the record only while it is still the installed one, so no pointer to this object's
    // record_ outlives it.
    if (run_record() == &record_) {
        run_record_install(nullptr);
    }
}

void RunReport::finish(int exit_status) {
    if (path_.empty()) {
        return;
    }
    // Uninstalled before the final fields are set and it is turned into JSON, so code that looks
    // up run_record no longer reaches it.
    run_record_install(nullptr);
    record_.exit_status = exit_status;
    record_.ended_ms = wall_clock_ms();
    const std::string text = run_record_json(record_);
    std::string error;
    // A failed write only adds a note; the exit status already recorded and returned is unchanged.
    if (!replace_file(path_, text.data(), text.size(), error)) {
        console_note(NOTE_REPORT_NOT_WRITTEN, "the run record could not be written to %s (%s)\n",
                     path_.c_str(), error.c_str());
    }
}

}  // namespace korvfw
