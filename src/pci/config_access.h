// SPDX-License-Identifier: Apache-2.0
// PCI configuration access through mechanism #1: the only place that touches ports.
#pragma once

#include <cstdint>

#include "base/pci_address.h"
#include "platform/port_io.h"

namespace korvfw {

// One address-and-data pair: holds pci_lock from the address write to the end
// of the data access on a backend that locks_pairs; on any other, a test of
// the flag on either side.
class ConfigPair {
  public:
    explicit ConfigPair(const PortIo& io) : locked_(io.locks_pairs()) {
        if (locked_) [[unlikely]] {
            take_pci_lock();
        }
    }
    ~ConfigPair() {
        if (locked_) [[unlikely]] {
            give_pci_lock();
        }
    }
    ConfigPair(const ConfigPair&) = delete;
    ConfigPair& operator=(const ConfigPair&) = delete;

  private:
    // Out of line: the polls that inline cfg_read8 stay small.
    [[gnu::cold, gnu::noinline]] static void take_pci_lock();
    [[gnu::cold, gnu::noinline]] static void give_pci_lock();

    const bool locked_;
};

// cfg_read8 under pci_lock: the mailbox polls through cfg_read8, which then
// tests the flag once and holds nothing across its port operations.
[[gnu::cold, gnu::noinline]] std::uint8_t cfg_read8_locked(PciLocation location, std::uint32_t reg);

// Each accessor makes exactly two port operations, the address then the data,
// as one ConfigPair, and caches nothing: mailbox polls depend on every read
// reaching the device. An absent function reads as all ones. cfg_read8 is
// inline because the mailbox polls through it: the poll's address is then
// worked out once.
inline std::uint8_t cfg_read8(PciLocation location, std::uint32_t reg) {
    PortIo& io = port_io();
    if (io.locks_pairs()) [[unlikely]] {
        return cfg_read8_locked(location, reg);
    }
    io.port_out32(CONFIG_ADDRESS, config_address(location, reg));
    return io.port_in8(static_cast<std::uint16_t>(CONFIG_DATA + (reg & 3u)));
}
std::uint32_t cfg_read32(PciLocation location, std::uint32_t reg);
void cfg_write8(PciLocation location, std::uint32_t reg, std::uint8_t value);
void cfg_write32(PciLocation location, std::uint32_t reg, std::uint32_t value);

}  // namespace korvfw
