// SPDX-License-Identifier: Apache-2.0
// The search, only reading, for storage in use behind a controller: what its
// update would pull away from under the system.
#pragma once

#include <string>

#include "platform/linux/kernel_paths.h"

namespace korvfw {

// What lies on storage behind a function.
struct StorageBehind {
    // The mount point of a filesystem behind the function, or the name of a
    // swap area behind it (see `swap`); empty when there is none.
    std::string what;
    bool swap = false;
    // The root filesystem, as "TYPE SOURCE", when its block devices could not
    // be found at all (zfs, a network root, an overlay of unseen folders):
    // it was not checked. Empty when it was.
    std::string unchecked_root;
};

// Looks, only reading, for storage behind the function: a mounted filesystem
// (from <proc>/self/mountinfo) or an active swap area (<proc>/swaps) whose
// block devices lie below the function's own directory in sysfs, directly or
// through USB hubs. A filesystem's devices are found from its device number
// (<sysfs>/dev/block/MAJ:MIN), its source (a /dev path, followed through
// symbolic links such as /dev/disk/by-uuid/..., to <sysfs>/class/block/NAME)
// and, for btrfs, every device of the filesystem (<sysfs>/fs/btrfs/UUID/
// devices). Each device is followed down its slaves/ (device-mapper, LUKS,
// md) to any depth, and a loop device to the filesystem that holds its
// backing file, and so on. Nothing is found when the function has no
// directory or the tables cannot be read.
StorageBehind storage_behind_function(const KernelPaths& paths, const std::string& function_name);

}  // namespace korvfw
