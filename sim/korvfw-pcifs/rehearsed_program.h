// SPDX-License-Identifier: Apache-2.0
// The program a rehearsal runs on the mounted file system: started once the
// mount is confirmed, handed every signal that would end this process, and
// waited for once the file system's loop has ended.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace korvfw::sim {

class RehearsedProgram {
  public:
    // From now on every signal that would end this process goes on to the
    // program, and the program's exit unmounts REHEARSAL_MOUNT_POINT (which
    // ends the loop). Then starts `words` (a path and its arguments) with the
    // signal handling this process had, once the mount is confirmed. When it
    // cannot be started, says so on standard error, unmounts and returns false.
    bool start(const std::vector<std::string>& words);

    // Waits for the program (signals still go on to it), then gives its
    // status as the rehearsal's: its exit status, 128 + the signal that
    // killed it, or 2 when it never ran (its line was said).
    int wait();

    // The program's wall time, from its start to its end, and its usage.
    double wall_seconds() const { return wall_seconds_; }
    const rusage& usage() const { return usage_; }

  private:
    double start_seconds_ = 0;
    double wall_seconds_ = 0;
    rusage usage_{};
};

// Holds every signal that would end this process until it exits, where they
// are dropped: what follows (the write-back) runs whole.
void hold_run_signals();

}  // namespace korvfw::sim
