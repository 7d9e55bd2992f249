// SPDX-License-Identifier: Apache-2.0
// The record an update leaves on the machine: one line per controller it
// touched, and one when a run is interrupted. Nothing is recorded unless a
// program installs a log: korvfw installs the system log (syslog, facility
// user, ident korvfw); korvfw-sim installs none.
#pragma once

namespace korvfw {

class SystemLog {
  public:
    virtual ~SystemLog() = default;
    // One line, without a line end; failure marks a failed controller or an
    // interrupted run (a higher priority where the log has priorities).
    virtual void record(bool failure, const char* line) = 0;
};

// Installs the log for the run; nullptr: none, records are dropped.
void system_log_install(SystemLog* log);

// Whether a log is installed, so that a caller builds a line only for one.
bool system_log_installed();

// Formats like printf and records the line, when a log is installed.
void system_log_record(bool failure, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace korvfw
