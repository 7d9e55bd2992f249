// SPDX-License-Identifier: Apache-2.0
#include "pci/config_access.h"

#include "platform/port_io.h"

namespace korvfw {

// Reached only through a ConfigPair whose backend locks_pairs; the lock is held until the pair's
// destructor, covering both port operations.
void ConfigPair::take_pci_lock() {
    pci_lock.lock();
}

void ConfigPair::give_pci_lock() {
    pci_lock.unlock();
}

std::uint8_t cfg_read8_locked(PciLocation location, std::uint32_t reg) {
    PortIo& io = port_io();
    const ConfigPair pair(io);
    io.port_out32(CONFIG_ADDRESS, config_address(location, reg));
    // The data port is offset by the low two bits of reg to reach the byte within the dword, so
    // reg 0xE0 reads CONFIG_DATA and 0xE1 reads CONFIG_DATA + 1.
    return io.port_in8(static_cast<std::uint16_t>(CONFIG_DATA + (reg & 3u)));
}

std::uint32_t cfg_read32(PciLocation location, std::uint32_t reg) {
    PortIo& io = port_io();
    const ConfigPair pair(io);
    io.port_out32(CONFIG_ADDRESS, config_address(location, reg));
    return io.port_in32(CONFIG_DATA);
}

void cfg_write8(PciLocation location, std::uint32_t reg, std::uint8_t value) {
    PortIo& io = port_io();
    const ConfigPair pair(io);
    io.port_out32(CONFIG_ADDRESS, config_address(location, reg));
    // Same byte-lane offset as the read: a byte write lands only at reg's own position within the
    // dword.
    io.port_out8(static_cast<std::uint16_t>(CONFIG_DATA + (reg & 3u)), value);
}

void cfg_write32(PciLocation location, std::uint32_t reg, std::uint32_t value) {
    PortIo& io = port_io();
    const ConfigPair pair(io);
    io.port_out32(CONFIG_ADDRESS, config_address(location, reg));
    io.port_out32(CONFIG_DATA, value);
}

}  // namespace korvfw
