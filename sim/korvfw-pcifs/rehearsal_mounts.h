// SPDX-License-Identifier: Apache-2.0
// What korvfw-pcifs checks before anything reaches a kernel: that a rehearsal
// runs in a mount namespace of its own, that its mount is this file system,
// and that the mount point can take it.
#pragma once

#include <string>

namespace korvfw::sim {

// Where the rehearsal mounts the machine, in its private mount namespace.
inline constexpr const char* REHEARSAL_MOUNT_POINT = "/sys/bus/pci";

// A namespace of its own, not its parent's, in which no mount is shared with
// another namespace: what `unshare --mount --propagation private` makes.
// Nothing mounted here can then reach the host. Empty when so, else why not.
std::string private_namespace_problem();

// The top-most mount on `point` is this file system, seen both ways: its type
// in the mount table, and FUSE's magic number from the file system itself.
bool mounted_here(const char* point);

// korvfw records each claim in CLAIM_RECORDS_PATH for its next run to
// finish what a killed run left. A rehearsed run's records describe the
// simulated functions: a folder of this namespace's own (an empty tmpfs) is
// mounted there, so that they never reach the host, where a run would take
// them for real functions; they end with the rehearsal. The folder is made
// first where the host has none, as korvfw makes it. Empty when done.
std::string private_claim_records();

// Why the file system cannot be set up at `mount_point`, found before libfuse
// tries (it says little); empty when nothing is seen to be wrong.
std::string mount_problem(const std::string& mount_point);

}  // namespace korvfw::sim
