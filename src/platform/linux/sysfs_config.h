// SPDX-License-Identifier: Apache-2.0
// Configuration mechanism #1 carried out through the kernel's configuration files.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "platform/port_io.h"

namespace korvfw {

inline constexpr const char* SYSFS_PCI_DEVICES = "/sys/bus/pci/devices";

// The default hardware backend. A write of CONFIG_ADDRESS latches bus, device,
// function and register; an access to data port 0xCFC + lane becomes a pread
// or pwrite of the same width at register + lane of <root>/0000:BB:DD.F/config.
// The kernel serialises these accesses with its own, which raw ports cannot.
// An absent function, an access that fails or comes back short, and a data
// access with the enable bit clear all read as all ones; nothing is cached.
// An access to a listed function that fails or comes back short is recorded
// as a refusal (PortIo::refusal) with the kernel's errno (EIO when short).
//
// Accesses may come from several threads at once (parallel_functions): each
// thread has its own CONFIG_ADDRESS latch in each object, and the files'
// descriptors, opened on first use and kept, are shared. A transfer holds the
// cache's lock shared from the moment it looks up its descriptor to the end
// of its pread or pwrite; dropping every descriptor when they run out takes
// it exclusively. So no descriptor is closed under a transfer, and no number
// that a close freed can reach another function's file.
class SysfsConfigPorts : public PortIo {
  public:
    // Takes the list of present functions of domain 0 once: a function absent
    // at start costs no system call for the rest of the run.
    explicit SysfsConfigPorts(std::string root = SYSFS_PCI_DEVICES);
    ~SysfsConfigPorts() override;
    SysfsConfigPorts(const SysfsConfigPorts&) = delete;
    SysfsConfigPorts& operator=(const SysfsConfigPorts&) = delete;

    int present_count() const { return present_; }
    // The configuration file of the first present function in bus order, or
    // an empty string when there is none.
    std::string first_config_path() const;

    // The folder that could not be listed, or the functions listed whose
    // files could not be opened, with the kernel's reason; and that the
    // process is not root, where the kernel refused it access.
    std::string access_problem() const override;

    void port_out32(std::uint16_t port, std::uint32_t value) override;
    std::uint32_t port_in32(std::uint16_t port) override;
    void port_out8(std::uint16_t port, std::uint8_t value) override;
    std::uint8_t port_in8(std::uint16_t port) override;
    bool parallel_functions() const override { return true; }

  private:
    // Slots are indexed by bus << 8 | device << 3 | function and hold an open
    // descriptor, or one of these states. A refused function (its last open
    // failed) is opened afresh at each access, as a closed one is.
    static constexpr int SLOT_REFUSED = -3;
    static constexpr int SLOT_ABSENT = -2;
    static constexpr int SLOT_CLOSED = -1;
    static constexpr std::uint32_t SLOT_COUNT = 0x10000;

    void scan();
    std::string config_path(std::uint32_t slot) const;
    // The open descriptor of a listed function, or minus the errno of its
    // open, with the cache's lock held shared or, when `exclusive`,
    // exclusively. An open that finds the descriptors run out gives -EMFILE or
    // -ENFILE under the shared lock, for the caller to retry exclusively;
    // there every cached descriptor is closed and the open tried once more.
    int descriptor(std::uint32_t slot, bool exclusive);
    void close_all();
    bool transfer(std::uint16_t port, std::uint8_t* bytes, unsigned size, bool write);
    // This thread's latch in this object.
    std::uint32_t& address();

    std::string root_;
    // Tells this object's latches from those of objects gone before.
    const std::uint64_t id_;
    int present_ = 0;
    int list_error_ = 0;  // errno of listing root_; 0 when it was listed
    std::atomic<int> first_open_error_{0};
    // Shared by transfers, exclusive while every descriptor is closed.
    std::shared_mutex cache_lock_;
    std::array<std::atomic<int>, SLOT_COUNT> slots_;
};

}  // namespace korvfw
