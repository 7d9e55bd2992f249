// SPDX-License-Identifier: Apache-2.0
// Types shared by several subsystems.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace korvfw {

// A PCI function. -1 in every field stands for "no current controller".
struct PciLocation {
    std::int32_t bus;
    std::int32_t device;
    std::int32_t function;
    friend bool operator==(const PciLocation&, const PciLocation&) = default;
};

inline constexpr PciLocation NO_LOCATION{-1, -1, -1};

// "0000:BB:DD.F", the kernel's name of a function of domain 0.
inline std::string pci_function_name(PciLocation location) {
    char name[16];
    std::snprintf(name, sizeof name, "0000:%02x:%02x.%x",
                  static_cast<unsigned>(location.bus) & 0xFF,
                  static_cast<unsigned>(location.device) & 0x1F,
                  static_cast<unsigned>(location.function) & 0x7);
    return name;
}

// Six version bytes, kept at code body offset 128 of an image and at address
// 0x80 of the running firmware's code memory, in printed order.
struct FirmwareVersion {
    std::uint8_t bytes[6];
    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// The size of a flash section and of the rebuilt image buffer.
inline constexpr std::uint32_t IMAGE_BUFFER_SIZE = 0x10000;

// A configuration access that the port backend (platform/port_io.h) could not
// carry out: the kernel refused it (EPERM under lockdown, EIO, ENODEV after a
// hot-unplug) or it came back short. A refused read still returns all ones, a
// refused write changes nothing; the record is how the layers above learn of it.
struct PortRefusal {
    // errno as the kernel gave it; 0 from a backend that has none to give
    // (the simulated machine), which then names no cause.
    int error = 0;
    std::uint32_t address = 0;  // CONFIG_ADDRESS latched for the access
    bool write = false;
};

}  // namespace korvfw
