// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/driver_claim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/note.h"
#include "base/run_record.h"
#include "platform/linux/open_files.h"
#include "platform/linux/storage_check.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;

// strerror_r: claims on several threads may fail at once.
std::string error_text(int error) {
    char text[128];
    return ::strerror_r(error, text, sizeof text);
}

// The attribute's text without its line end; false when it cannot be read.
bool read_attribute(const std::string& path, std::string& value) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got < 0) {
        return false;
    }
    value.assign(text, static_cast<std::size_t>(got));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
        value.pop_back();
    }
    return true;
}

// One write of the whole text, as the kernel's attributes expect (opened
// as the shell's "echo TEXT > FILE" opens it); 0 or errno.
int write_attribute(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t done = ::write(fd, text.data(), text.size());
    int error = done < 0 ? errno : (static_cast<std::size_t>(done) != text.size() ? EIO : 0);
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// A driver that hands the function to a program (a virtual machine through
// VFIO, a user-space driver through uio): its unbind waits, uninterruptibly,
// until that program lets the device go.
bool gives_to_user_space(const std::string& driver) {
    return driver.find("vfio") != std::string::npos || driver.find("uio") != std::string::npos;
}

}  // namespace

KernelDriverClaim::KernelDriverClaim(KernelPaths paths, std::uint32_t restart_wait_ms)
    : paths_(std::move(paths)), records_(paths_.records), restart_wait_ms_(restart_wait_ms) {}

std::string KernelDriverClaim::function_path(const std::string& function) const {
    return paths_.sysfs + "/bus/pci/devices/" + function;
}

std::string KernelDriverClaim::driver_path(const std::string& driver, const char* file) const {
    return paths_.sysfs + "/bus/pci/drivers/" + driver + "/" + file;
}

std::string KernelDriverClaim::bound_driver(const std::string& function) const {
    std::error_code ec;
    const fs::path link = fs::read_symlink(function_path(function) + "/driver", ec);
    return ec ? std::string() : link.filename().string();
}

// What a claim has changed so far. Unless kept, it is given back when the
// claim ends: the override, then the power control, and the record put back
// as the claim found it (the earlier record where a killed run left one,
// else none).
class KernelDriverClaim::ClaimUndo {
  public:
    ClaimUndo(const KernelDriverClaim& owner, const std::string& function, const ClaimRecord* left)
        : owner_(owner), left_(left) {
        held_.function = function;
    }
    ClaimUndo(const ClaimUndo&) = delete;
    ClaimUndo& operator=(const ClaimUndo&) = delete;
    ~ClaimUndo() {
        if (kept_) {
            return;
        }
        owner_.restore_override(held_, console_print_recorded);
        owner_.restore_power(held_, console_print_recorded);
        if (left_ != nullptr) {
            std::string error;
            owner_.records_.write(*left_, error);
        } else {
            owner_.records_.remove(held_.function);
        }
    }

    Held& held() { return held_; }
    // The claim succeeded: nothing is given back; the release takes it on.
    Held keep() {
        kept_ = true;
        return std::move(held_);
    }

  private:
    const KernelDriverClaim& owner_;
    const ClaimRecord* left_;
    Held held_;
    bool kept_ = false;
};

StatusCode KernelDriverClaim::claim(PciLocation location) {
    const std::string function = pci_function_name(location);
    {
        // A claim on a function drops what an earlier one left unreleased.
        const std::lock_guard lock(held_lock_);
        held_.erase(function);
    }
    const StorageBehind storage = storage_behind_function(paths_, function);
    note_unchecked(storage.unchecked);
    if (storage.use != StorageUse::none) {
        console_print_recorded(NOTE_STORAGE_BEHIND, "%s",
                               storage_refusal(storage, function).c_str());
        return ERR_TRANSFER;
    }

    const std::string driver = bound_driver(function);
    if (gives_to_user_space(driver)) {
        const std::string holders = user_space_holders(paths_, function);
        if (holders.empty()) {
            console_print_recorded(
                NOTE_DRIVER_NOT_DETACHED,
                "Cannot detach driver %s from %s: it gives the function to user space; detach "
                "it by hand first\n",
                driver.c_str(), function.c_str());
        } else {
            console_print_recorded(
                NOTE_DRIVER_NOT_DETACHED,
                "Cannot detach driver %s from %s: it gives the function to %s; stop it "
                "first\n",
                driver.c_str(), function.c_str(), holders.c_str());
        }
        return ERR_TRANSFER;
    }

    // What the function has now, and so what its release puts back; where a
    // killed run's claim left it kept from drivers, what that claim recorded.
    const std::string power_path = function_path(function) + "/power/control";
    const std::string override_path = function_path(function) + "/driver_override";
    std::string power;
    const bool has_power = read_attribute(power_path, power);
    std::string override_now;
    const bool has_override = read_attribute(override_path, override_now);
    ClaimRecord record;
    record.function = function;
    record.driver = driver;
    record.override_name =
        override_now == "(null)" || override_now == OVERRIDE_NAME ? std::string() : override_now;
    record.power = has_power && power != "on" ? power : std::string();
    ClaimRecord left;
    const bool was_left = records_.read(function, left);
    if (was_left) {
        if (driver.empty()) {
            record.driver = left.driver;
            record.driver_unknown = left.driver_unknown;
        }
        record.override_name = left.override_name;
        if (!left.power.empty()) {
            record.power = left.power;
        }
    } else if (override_now == OVERRIDE_NAME && driver.empty()) {
        record.driver_unknown = true;
    }
    std::string error;
    if (!records_.write(record, error)) {
        console_print_recorded(NOTE_CLAIM_NOT_RECORDED,
                               "Cannot record what the update of %s must put back in %s: %s\n",
                               function.c_str(), records_.folder().c_str(), error.c_str());
        return ERR_TRANSFER;
    }
    // A refusal from here on gives back what was changed and leaves the
    // record as it found it.
    ClaimUndo undo(*this, function, was_left ? &left : nullptr);
    Held& held = undo.held();
    // Runtime power management must not put the function to sleep while the
    // tool works on it; without the file the kernel has none.
    if (has_power && power != "on") {
        if (const int error = write_attribute(power_path, "on")) {
            console_print_recorded(NOTE_POWER_NOT_KEPT, "Cannot keep %s powered on: %s\n",
                                   function.c_str(), error_text(error).c_str());
            return ERR_TRANSFER;
        }
    }
    held.old_power = record.power;

    // No driver may bind to the function from outside while it is updated
    // and restarts: the kernel then matches it to no driver but the one the
    // override names, and none has that name.
    if (has_override) {
        if (const int error = write_attribute(override_path, OVERRIDE_NAME)) {
            console_print_recorded(NOTE_DRIVERS_NOT_KEPT_OFF,
                                   "Cannot keep other drivers off %s: %s\n", function.c_str(),
                                   error_text(error).c_str());
            return ERR_TRANSFER;
        }
        held.override_set = true;
        held.old_override = record.override_name;
    }

    if (!driver.empty()) {
        if (const int error = write_attribute(driver_path(driver, "unbind"), function)) {
            const std::string why =
                error == ENOENT ? "the driver has no unbind file" : error_text(error);
            console_print_recorded(NOTE_DRIVER_NOT_DETACHED,
                                   "Cannot detach driver %s from %s: %s\n", driver.c_str(),
                                   function.c_str(), why.c_str());
            return ERR_TRANSFER;
        }
    }
    held.driver = record.driver;
    held.probe = record.driver_unknown;
    Held kept = undo.keep();
    const std::lock_guard lock(held_lock_);
    held_[function] = std::move(kept);
    return STATUS_OK;
}

void KernelDriverClaim::note_unchecked(const std::vector<UncheckedMount>& unchecked) {
    for (const UncheckedMount& mount : unchecked) {
        {
            const std::lock_guard lock(noted_lock_);
            if (!noted_unchecked_.insert(mount.mount_point).second) {
                continue;
            }
        }
        if (mount.mount_point == "/") {
            console_note(NOTE_ROOT_UNCHECKED,
                         "the root filesystem (%s) is on no block device the tool can find; it "
                         "was not checked for storage behind the controllers\n",
                         mount.what.c_str());
        } else {
            console_note(NOTE_FILESYSTEM_UNCHECKED,
                         "the filesystem on %s (%s) is on no block device the tool can find; it "
                         "was not checked for storage behind the controllers\n",
                         mount.mount_point.c_str(), mount.what.c_str());
        }
    }
}

bool KernelDriverClaim::holds(PciLocation location) const {
    const std::lock_guard lock(held_lock_);
    const auto found = held_.find(pci_function_name(location));
    return found != held_.end() && found->second.takes_anything();
}

void KernelDriverClaim::release(PciLocation location) {
    Held held;
    {
        const std::lock_guard lock(held_lock_);
        const auto found = held_.find(pci_function_name(location));
        if (found == held_.end()) {
            return;
        }
        held = std::move(found->second);
        held_.erase(found);
    }
    // A function that went away during its update (hot-unplugged) has taken
    // its binding, override and power setting with it: nothing to give back.
    if (::access(function_path(held.function).c_str(), F_OK) != 0) {
        records_.remove(held.function);
        return;
    }
    // The override keeps other drivers off until the controller answers and
    // its own driver is bound at once after.
    if (held.wants_driver()) {
        wait_until_answering(held.function);
    }
    restore_override(held, console_print_recorded);
    if (held.wants_driver()) {
        attach(held, console_print_recorded);
    }
    restore_power(held, console_print_recorded);
    records_.remove(held.function);
}

bool KernelDriverClaim::attach(const Held& held, Say say) const {
    // The kernel may have bound one on its own: a controller that restarted
    // as a new function is matched to its driver as soon as it is found.
    if (!bound_driver(held.function).empty()) {
        return true;
    }
    if (held.driver.empty()) {
        const std::string probe = paths_.sysfs + "/bus/pci/drivers_probe";
        if (const int error = write_attribute(probe, held.function)) {
            say(NOTE_DRIVER_NOT_BOUND,
                "Cannot have the kernel attach a driver to %s: %s; ask it by hand with: echo %s "
                "> %s\n",
                held.function.c_str(), error_text(error).c_str(), held.function.c_str(),
                probe.c_str());
            return false;
        }
        return true;
    }
    const std::string bind = driver_path(held.driver, "bind");
    const int error = write_attribute(bind, held.function);
    if (error != 0 && bound_driver(held.function).empty()) {
        say(NOTE_DRIVER_NOT_BOUND,
            "Cannot attach driver %s to %s again: %s; bind it by hand with: echo %s > %s\n",
            held.driver.c_str(), held.function.c_str(), error_text(error).c_str(),
            held.function.c_str(), bind.c_str());
        return false;
    }
    return true;
}

void KernelDriverClaim::mend_cut_short_runs() {
    std::set<std::string> mended;
    for (const ClaimRecord& record : records_.all()) {
        mended.insert(record.function);
        mend(record);
    }
    // A function kept from drivers without a record: its claim's record is
    // gone (or was never written where this run looks); its driver is not
    // known.
    std::error_code ec;
    fs::directory_iterator it(paths_.sysfs + "/bus/pci/devices", ec);
    std::vector<std::string> left;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string override_now;
        if (mended.count(name) == 0 &&
            read_attribute(function_path(name) + "/driver_override", override_now) &&
            override_now == OVERRIDE_NAME) {
            left.push_back(name);
        }
    }
    std::sort(left.begin(), left.end());
    for (const std::string& name : left) {
        ClaimRecord record;
        record.function = name;
        record.driver_unknown = true;
        mend(record);
    }
}

void KernelDriverClaim::mend(const ClaimRecord& record) {
    const std::string& function = record.function;
    if (::access(function_path(function).c_str(), F_OK) != 0) {
        records_.remove(function);
        return;
    }
    std::string override_now;
    Held held;
    held.function = function;
    held.driver = record.driver;
    held.probe = record.driver_unknown;
    held.old_power = record.power;
    held.override_set =
        read_attribute(function_path(function) + "/driver_override", override_now) &&
        override_now == OVERRIDE_NAME;
    held.old_override = record.override_name;
    const bool unbound = bound_driver(function).empty();
    if (unbound && held.wants_driver() && !wait_until_answering(function)) {
        console_note(
            NOTE_CUT_SHORT_UNANSWERED,
            "a run cut short left %s without its driver, and it does not answer; it is kept "
            "from drivers until an update of it ends\n",
            function.c_str());
        return;
    }
    const bool had_override = held.override_set;
    restore_override(held, console_note);
    bool attached = false;
    if (unbound && held.wants_driver()) {
        attached = attach(held, console_note);
        if (attached && !held.driver.empty()) {
            console_note(NOTE_CUT_SHORT_MENDED,
                         "a run cut short left %s without its driver; %s is attached again\n",
                         function.c_str(), held.driver.c_str());
        } else if (attached) {
            console_note(
                NOTE_CUT_SHORT_MENDED,
                "a run cut short left %s without its driver; the kernel was asked to attach "
                "the one that matches\n",
                function.c_str());
        }
    }
    if (!attached && had_override) {
        console_note(NOTE_CUT_SHORT_MENDED,
                     "a run cut short left the driver override of %s set; it is put back\n",
                     function.c_str());
    }
    restore_power(held, console_note);
    records_.remove(function);
}

void KernelDriverClaim::restore_override(Held& held, Say say) const {
    if (!held.override_set) {
        return;
    }
    held.override_set = false;
    // A line end alone clears it.
    const std::string path = function_path(held.function) + "/driver_override";
    const std::string& old = held.old_override;
    if (const int error = write_attribute(path, old.empty() ? "\n" : old)) {
        if (old.empty()) {
            say(NOTE_OVERRIDE_NOT_RESTORED, "Cannot clear the driver override of %s: %s\n",
                held.function.c_str(), error_text(error).c_str());
        } else {
            say(NOTE_OVERRIDE_NOT_RESTORED, "Cannot set the driver override of %s back to %s: %s\n",
                held.function.c_str(), old.c_str(), error_text(error).c_str());
        }
    }
}

bool KernelDriverClaim::wait_until_answering(const std::string& function) const {
    constexpr std::uint32_t POLL_US = 10'000;
    constexpr std::size_t MAPPED = 4096;
    const std::string path = function_path(function) + "/resource0";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    void* mapped = ::mmap(nullptr, MAPPED, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return true;
    }
    const auto* first = static_cast<const volatile std::uint32_t*>(mapped);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(restart_wait_ms_);
    while (*first == 0xFFFFFFFFu && std::chrono::steady_clock::now() < until) {
        ::usleep(POLL_US);
    }
    const bool answers = *first != 0xFFFFFFFFu;
    ::munmap(mapped, MAPPED);
    return answers;
}

void KernelDriverClaim::restore_power(Held& held, Say say) const {
    if (held.old_power.empty()) {
        return;
    }
    const std::string power_path = function_path(held.function) + "/power/control";
    if (const int error = write_attribute(power_path, held.old_power)) {
        say(NOTE_POWER_NOT_RESTORED, "Cannot set the power control of %s back to %s: %s\n",
            held.function.c_str(), held.old_power.c_str(), error_text(error).c_str());
    }
    held.old_power.clear();
}

}  // namespace korvfw
