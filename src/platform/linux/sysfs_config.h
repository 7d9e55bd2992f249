// SPDX-License-Identifier: Apache-2.0
// Configuration mechanism #1 carried out through the kernel's configuration files.
#pragma once

#include <array>
#include <cstdint>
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

    void port_out32(std::uint16_t port, std::uint32_t value) override;
    std::uint32_t port_in32(std::uint16_t port) override;
    void port_out8(std::uint16_t port, std::uint8_t value) override;
    std::uint8_t port_in8(std::uint16_t port) override;

  private:
    // Slots are indexed by bus << 8 | device << 3 | function and hold an open
    // descriptor, or one of these two states.
    static constexpr int SLOT_ABSENT = -2;
    static constexpr int SLOT_CLOSED = -1;
    static constexpr std::uint32_t SLOT_COUNT = 0x10000;

    void scan();
    std::string config_path(std::uint32_t slot) const;
    // The open descriptor of a listed function, or minus the errno of its open.
    int descriptor(std::uint32_t slot);
    void close_all();
    bool transfer(std::uint16_t port, std::uint8_t* bytes, unsigned size, bool write);

    std::string root_;
    std::uint32_t address_ = 0;
    int present_ = 0;
    std::array<int, SLOT_COUNT> slots_;
};

}  // namespace korvfw
