// SPDX-License-Identifier: Apache-2.0
// Types shared by several subsystems.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/pci_address.h"

namespace korvfw {

// Six version bytes, kept at code body offset 128 of an image and at address
// 0x80 of the running firmware's code memory, in printed order.
struct FirmwareVersion {
    std::uint8_t bytes[6];
    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// The version as text: "aabbcc_dd_ee_ff", two lower-case hex digits a byte.
inline std::string version_text(const FirmwareVersion& version) {
    const std::uint8_t* b = version.bytes;
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x_%02x_%02x_%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return text;
}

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
