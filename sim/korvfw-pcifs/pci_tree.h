// SPDX-License-Identifier: Apache-2.0
// The simulated machine seen as the kernel's /sys/bus/pci: the tree that
// korvfw-pcifs serves, kept apart from FUSE so that it can be tested alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/model/machine.h"

namespace korvfw::sim {

// Size of a function's config file: the conventional header and the
// device-specific registers, where the mailbox lives.
inline constexpr std::size_t CONFIG_FILE_BYTES = 256;

class PciTree;

// One file of a function's directory. Text files give their whole contents;
// the config file has its own read and write (see PciTree::read).
struct FunctionFile {
    const char* name;
    mode_t mode;  // permission bits; the type comes from `kind`
    enum Kind { CONFIG, TEXT } kind;
    // TEXT: the file's contents, as the kernel formats them.
    std::string (*text)(const Controller& controller);
};

// The files of every function's directory, in listing order. New files are
// one more row here.
extern const std::vector<FunctionFile> FUNCTION_FILES;

// The files of the kernel's driver binding, served apart from FUNCTION_FILES:
// a function's power/control, and each driver's bind and unbind.
enum class BindingFile { NONE, POWER_CONTROL, DRIVER_OVERRIDE, BIND, UNBIND, PROBE };

// What a path names.
struct Node {
    enum Type { NONE, DIRECTORY, FILE, LINK } type = NONE;
    mode_t mode = 0;                   // type and permission bits, for stat
    std::size_t size = 0;              // bytes, for stat
    Controller* controller = nullptr;  // the function a function's file belongs to
    const FunctionFile* file = nullptr;
    BindingFile binding = BindingFile::NONE;
    std::string driver;  // the driver a bind or unbind file belongs to
    std::string target;  // LINK: where it points, relative to its folder
};

// The layout, under the mount point:
//   devices/                   one directory per function, "0000:BB:DD.F"
//   devices/0000:BB:DD.F/      the files of FUNCTION_FILES
//   devices/0000:BB:DD.F/driver      link to ../../drivers/NAME while NAME is bound
//   devices/0000:BB:DD.F/power/control  "auto" or "on": runtime power management
//   devices/0000:BB:DD.F/driver_override  "(null)" or the one driver that may
//                              bind the function, as the kernel's
//   drivers/                   one directory per driver the machine file names
//   drivers/NAME/bind, unbind  write-only: a function's name binds or unbinds it,
//                              as the kernel's do (refusals: driver_refuses_*)
//   drivers_probe              write-only: a function's name binds the driver
//                              that matches it, as the kernel's does
// A removed function (removed_after_commands) is gone from devices/, and its
// files, still open, fail every read and write with ENODEV.
//
// The kernel hands the tree requests from several threads at once (one per
// FUSE worker) while a program's threads work on different functions. The
// machine, its one latch and its one paced clock, are kept under one lock:
// each lookup, listing, read and write is whole, one after the other, and a
// config read or write of several pieces is not split by another thread's.
class PciTree {
  public:
    explicit PciTree(Machine& machine) : machine_(machine) {}

    // Called before every configuration access, to bring the machine's time
    // up to the wall clock; nothing by default.
    void set_before_access(void (*hook)(void* context), void* context) {
        before_access_ = hook;
        before_access_context_ = context;
    }

    Node lookup(std::string_view path) const;
    // The names in a directory (without "." and ".."); empty for anything else.
    std::vector<std::string> list(std::string_view path) const;

    // Reads or writes a function's file at offset; the number of bytes, or a
    // negative errno. Each config access of 1 or 4 aligned bytes reaches the
    // function as one configuration access of that width; other sizes are
    // split as the kernel splits them (bytes up to alignment, dwords, then
    // bytes). Nothing is cached. A refused write is -EPERM, a removed
    // function -ENODEV.
    long read(const Node& node, std::uint8_t* out, std::size_t size, std::uint64_t offset);
    long write(const Node& node, const std::uint8_t* data, std::size_t size, std::uint64_t offset);

    // Configuration accesses the tree made, for statistics.
    std::uint64_t config_file_accesses() const {
        const std::lock_guard hold(lock_);
        return config_file_accesses_;
    }

  private:
    Node lookup_locked(std::string_view path) const;
    Controller* function_by_name(std::string_view name) const;
    std::vector<std::string> driver_names() const;
    Node binding_lookup(const std::vector<std::string_view>& parts, Controller* controller) const;
    long binding_read(const Node& node, std::uint8_t* out, std::size_t size,
                      std::uint64_t offset) const;
    long binding_write(const Node& node, const std::uint8_t* data, std::size_t size);
    long config_access(Controller& controller, std::uint8_t* bytes, std::size_t size,
                       std::uint64_t offset, bool write);

    // Held by every public function; the before_access hook runs under it.
    mutable std::mutex lock_;
    Machine& machine_;
    void (*before_access_)(void*) = nullptr;
    void* before_access_context_ = nullptr;
    std::uint64_t config_file_accesses_ = 0;
};

}  // namespace korvfw::sim
