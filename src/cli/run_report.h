// SPDX-License-Identifier: Apache-2.0
// The run record of one command line, written where KORVFW_REPORT says.
#pragma once

#include <string>

#include "base/run_record.h"

namespace korvfw {

// The environment variable that names the record's file.
inline constexpr char REPORT_VARIABLE[] = "KORVFW_REPORT";

// While alive, a run record is installed when KORVFW_REPORT names a file;
// otherwise nothing is recorded. finish writes it there, replacing the file
// whole (never half-written, never through a link at its name); a file that
// cannot be written is a note on standard error and changes nothing else.
class RunReport {
  public:
    RunReport(int argc, char** argv);
    ~RunReport();
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    void finish(int exit_status);

  private:
    std::string path_;
    RunRecord record_;
};

}  // namespace korvfw
