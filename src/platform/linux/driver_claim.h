// SPDX-License-Identifier: Apache-2.0
// The kernel's driver and runtime power management, kept out of the way of a
// controller while its flash is rewritten and it restarts on the new firmware.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/note.h"
#include "platform/controller_claim.h"
#include "platform/linux/claim_record.h"
#include "platform/linux/kernel_paths.h"
#include "platform/linux/storage_check.h"

namespace korvfw {

// How long the release waits for a restarting controller to answer on its
// registers before it binds the driver again anyway.
inline constexpr std::uint32_t RESTART_WAIT_MS = 2000;

// On claim: a controller with storage in use behind it (storage_check.h), or bound to
// a driver that gives it to user space (vfio-pci, uio_pci_generic: a virtual
// machine may hold it, and the unbind would wait for it uninterruptibly), is
// refused untouched. Otherwise the function's runtime power control is set
// to "on" (the old value kept), its driver_override is set to a name no
// driver has, so that nothing binds to it from outside (a bind write, a udev
// rule, a hot-plug), and a bound driver is unbound through
// <sysfs>/bus/pci/drivers/NAME/unbind. A function without a driver, a
// driver_override or a power control file needs none of those steps.
// Refusals print one line, undo what was done, and return ERR_TRANSFER.
// Before it changes anything, the claim records the driver, the override
// and the power control in paths.records (it refuses the controller when it
// cannot); a run killed before its release leaves that record for the next.
// A leftover korvfw-update override is never taken as one to put back.
// On release: after waiting (up to restart_wait_ms) while the first dword of
// the function's BAR 0 (its resource0 file, mapped read-only) reads all
// ones, the driver_override is put back and then at once the same driver
// bound again, then the power control put back and the record removed;
// nothing for a function that has gone away meanwhile. A controller
// restarting on new firmware reads all ones until it has left reset, and the
// USB host driver gives up at once on a controller that reads so; without a
// mappable resource0 there is nothing to wait for. A driver that the kernel
// bound on its own meanwhile (the function removed and found again) is left
// as it is: the function has its driver. A filesystem that could not be
// checked is said once per run, in a note on standard error.
//
// Claims on different controllers may run at once, each on its own thread:
// what each took is kept per function, and a release gives back only what
// the claim on its own function took.
class KernelDriverClaim : public ControllerClaim {
  public:
    explicit KernelDriverClaim(KernelPaths paths = {},
                               std::uint32_t restart_wait_ms = RESTART_WAIT_MS);

    StatusCode claim(PciLocation location) override;
    // True when a driver was detached, the override or the power control changed.
    bool holds(PciLocation location) const override;
    void release(PciLocation location) override;

    // Finishes what runs killed during an update left (called once a run
    // holds the run lock, before anything else touches a controller): for
    // each record, and for each function whose driver_override is still
    // OVERRIDE_NAME without one, puts the override and the power control
    // back and binds the driver again, or has the kernel probe for the one
    // that matches (<sysfs>/bus/pci/drivers_probe) where it is not known.
    // A controller that does not answer (BAR 0 all ones) is left kept from
    // drivers, its record kept, for its next update to end. Each function
    // mended is said in a note on standard error.
    void mend_cut_short_runs();

    // The driver_override written for the span of an update.
    static constexpr const char* OVERRIDE_NAME = "korvfw-update";

  private:
    // What a claim took on one function, for its release.
    struct Held {
        std::string function;
        std::string driver;     // empty: none was bound
        bool probe = false;     // a driver was bound that no record names
        std::string old_power;  // empty: left as it was
        bool override_set = false;
        std::string old_override;  // empty: there was none
        bool wants_driver() const { return !driver.empty() || probe; }
        bool takes_anything() const { return wants_driver() || !old_power.empty() || override_set; }
    };
    class ClaimUndo;
    // console_print for an update's lines, console_note for a mend's.
    using Say = void (*)(NoteKind kind, const char* format, ...);

    std::string function_path(const std::string& function) const;
    std::string driver_path(const std::string& driver, const char* file) const;
    std::string bound_driver(const std::string& function) const;
    void restore_override(Held& held, Say say) const;
    void restore_power(Held& held, Say say) const;
    // Binds held's driver, or has the kernel probe; false after saying why not.
    bool attach(const Held& held, Say say) const;
    // False when BAR 0 still reads all ones after the wait.
    bool wait_until_answering(const std::string& function) const;
    void mend(const ClaimRecord& record);
    // Says, once per mount point in the run, each filesystem not checked.
    void note_unchecked(const std::vector<UncheckedMount>& unchecked);

    KernelPaths paths_;
    ClaimRecords records_;
    // The mount points of filesystems said to be unchecked in this run.
    std::mutex noted_lock_;
    std::set<std::string> noted_unchecked_;
    std::uint32_t restart_wait_ms_;
    // Each claimed function's, by its kernel name; taken out by its release.
    mutable std::mutex held_lock_;
    std::map<std::string, Held> held_;
};

}  // namespace korvfw
