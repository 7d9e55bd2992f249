// SPDX-License-Identifier: Apache-2.0
// The search, only reading, for storage in use behind a controller: what its
// update would pull away from under the system.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/kernel_paths.h"

namespace korvfw {

// How storage behind a function is in use: the rows of the storage table
// (storage_check.cpp), in the order they are looked for.
enum class StorageUse {
    none,
    mounted,            // a filesystem of this mount namespace
    swap,               // an active swap area
    mounted_elsewhere,  // a filesystem seen only in another mount namespace
    array_member,       // a member of an md array that is not inactive
    device_mapper,      // below a device-mapper device (LVM, LUKS, ...)
    held_by_device,     // below another block device (bcache, drbd, ...)
    open,               // a block device a process has open (a virtual machine's disk)
};

// A mounted filesystem whose block devices could not be found at all (zfs,
// a network filesystem, an overlay of unseen folders): it was not checked.
struct UncheckedMount {
    std::string mount_point;
    std::string what;  // "TYPE SOURCE"
};

// What lies on storage behind a function.
struct StorageBehind {
    StorageUse use = StorageUse::none;
    // The mount point, the swap area or the /dev path of the block device
    // behind the function that is in use; empty when none is.
    std::string what;
    // Who uses it, where the row names one: the process whose mount
    // namespace mounts it or that has it open ("process PID (NAME)"), or the
    // block device built on it ("md127", "dm-0 (vg-data)").
    std::string holder;
    // The filesystems of this mount namespace that could not be checked, in
    // the order of the mount table, the root among them.
    std::vector<UncheckedMount> unchecked;
};

// Looks, only reading, for storage behind the function: a block device that
// lies below the function's own directory in sysfs, directly or through USB
// hubs, and is in use in one of the ways of StorageUse. A mounted
// filesystem (<proc>/self/mountinfo, then each other mount namespace's
// <proc>/PID/mountinfo, one process per <proc>/PID/ns/mnt) or an active swap
// area (<proc>/swaps) is followed to its block devices: its device number
// (<sysfs>/dev/block/MAJ:MIN), its source (a /dev path, followed through
// symbolic links such as /dev/disk/by-uuid/..., to <sysfs>/class/block/NAME),
// for btrfs every device of the filesystem (<sysfs>/fs/btrfs/UUID/devices),
// for an overlay the mounts that hold its folders. Each device is followed
// down its slaves/ (device-mapper, LUKS, md) to any depth, and a loop device
// to the filesystem that holds its backing file, and so on. A device behind
// is also in use when another block device is built on it (its holders/, or
// another device's slaves/) or a process has its /dev node open (<proc>/PID/
// fd). What cannot be read is passed over: nothing is found when the
// function has no directory or the tables cannot be read.
StorageBehind storage_behind_function(const KernelPaths& paths, const std::string& function_name);

// The line that refuses the function for the storage found (use not none),
// ending in a line end.
std::string storage_refusal(const StorageBehind& found, const std::string& function_name);

}  // namespace korvfw
