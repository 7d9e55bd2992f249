// SPDX-License-Identifier: Apache-2.0
// A PCI function's place on the bus, and configuration mechanism #1's
// encoding of it: the CONFIG_ADDRESS dword written to port 0xCF8 before each
// access of data ports 0xCFC to 0xCFF.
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

inline constexpr std::uint16_t CONFIG_ADDRESS = 0xCF8;
inline constexpr std::uint16_t CONFIG_DATA = 0xCFC;
// Set in CONFIG_ADDRESS for a data port access to reach a function.
inline constexpr std::uint32_t CONFIG_ENABLE = 0x80000000u;

// A function's slot: bus, device and function as one number from 0 to
// 65,535 (bits 15-8, 7-3 and 2-0), each field masked to its width. Slots run
// in scan order, function innermost.
inline constexpr std::uint32_t pci_slot(PciLocation location) {
    return (static_cast<std::uint32_t>(location.bus) & 0xFFu) << 8 |
           (static_cast<std::uint32_t>(location.device) & 0x1Fu) << 3 |
           (static_cast<std::uint32_t>(location.function) & 0x07u);
}

inline constexpr PciLocation pci_location_of_slot(std::uint32_t slot) {
    return PciLocation{static_cast<std::int32_t>(slot >> 8 & 0xFF),
                       static_cast<std::int32_t>(slot >> 3 & 0x1F),
                       static_cast<std::int32_t>(slot & 0x07)};
}

// The encoding: the enable bit, the slot in bits 23-8 and the register with
// its low two bits cleared (the data port's low bits pick the byte).
inline constexpr std::uint32_t config_address(PciLocation location, std::uint32_t reg) {
    return CONFIG_ENABLE | pci_slot(location) << 8 | (reg & 0xFCu);
}

// A CONFIG_ADDRESS dword taken apart; bits 30-24 are ignored.
struct ConfigAddressFields {
    bool enabled;
    std::uint32_t slot;
    PciLocation location;
    std::uint8_t reg;  // dword-aligned
};

inline constexpr ConfigAddressFields decode_config_address(std::uint32_t address) {
    const std::uint32_t slot = address >> 8 & 0xFFFFu;
    return {(address & CONFIG_ENABLE) != 0, slot, pci_location_of_slot(slot),
            static_cast<std::uint8_t>(address & 0xFCu)};
}

}  // namespace korvfw
