// SPDX-License-Identifier: Apache-2.0
// The kernel's driver and runtime power management, kept out of the way of a
// controller while its flash is rewritten and it restarts on the new firmware.
#pragma once

#include <cstdint>
#include <string>

#include "platform/controller_claim.h"

namespace korvfw {

inline constexpr const char* SYSFS_ROOT = "/sys";
inline constexpr const char* MOUNT_TABLE_PATH = "/proc/self/mountinfo";
// How long the release waits for a restarting controller to answer on its
// registers before it binds the driver again anyway.
inline constexpr std::uint32_t RESTART_WAIT_MS = 2000;

// The mount point of the first filesystem in the mount table (mountinfo form)
// that sits on a block device behind the function: its device's place in
// sysfs (<sysfs_root>/dev/block/MAJ:MIN, or <sysfs_root>/class/block/NAME
// for a mount whose source is /dev/NAME), or that of a device under it
// (its slaves/, as for device-mapper and md), lies below the function's own
// directory, directly or through USB hubs. Empty when there is none, when
// the function has no directory, or when the table cannot be read. Only reads.
std::string mount_behind_function(const std::string& sysfs_root, const std::string& mount_table,
                                  const std::string& function_name);

// On claim: a controller with a mounted filesystem behind it is refused
// untouched. Otherwise the function's runtime power control is set to "on"
// (the old value kept) and a bound driver is unbound through
// <sysfs_root>/bus/pci/drivers/NAME/unbind. A function without a driver, or
// without a power control file, needs none of these steps. Refusals print one
// line, undo what was done, and return ERR_TRANSFER.
// On release: the same driver is bound again, then the power control put
// back; nothing for a function that has gone away meanwhile. Before the bind
// it waits (up to restart_wait_ms) while the first dword of the function's
// BAR 0 (its resource0 file, mapped read-only) reads all ones: a controller
// restarting on new firmware answers so until it has left reset, and the
// USB host driver gives up at once on a controller that reads so. Without a
// mappable resource0 there is nothing to wait for.
class KernelDriverClaim : public ControllerClaim {
  public:
    explicit KernelDriverClaim(std::string sysfs_root = SYSFS_ROOT,
                               std::string mount_table = MOUNT_TABLE_PATH,
                               std::uint32_t restart_wait_ms = RESTART_WAIT_MS);

    StatusCode claim(PciLocation location) override;
    // True when a driver was detached or the power control changed.
    bool holds() const override;
    void release(PciLocation location) override;

  private:
    std::string function_path(const std::string& function) const;
    std::string driver_path(const std::string& driver, const char* file) const;
    void restore_power();
    void wait_until_answering() const;

    std::string sysfs_root_;
    std::string mount_table_;
    std::uint32_t restart_wait_ms_;
    // What the claim took, for its release.
    bool held_ = false;
    PciLocation location_ = NO_LOCATION;
    std::string function_;
    std::string driver_;     // empty: none was bound
    std::string old_power_;  // empty: left as it was
};

}  // namespace korvfw
