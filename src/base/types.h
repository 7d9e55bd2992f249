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

}  // namespace korvfw
