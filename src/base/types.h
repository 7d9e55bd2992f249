// Types shared by several subsystems.
#pragma once

#include <cstdint>

namespace korvfw {

// A PCI function. -1 in every field stands for "no current controller".
struct PciLocation {
    std::int32_t bus;
    std::int32_t device;
    std::int32_t function;
    friend bool operator==(const PciLocation&, const PciLocation&) = default;
};

inline constexpr PciLocation NO_LOCATION{-1, -1, -1};

// Six version bytes, kept at code body offset 128 of an image and at address
// 0x80 of the running firmware's code memory, in printed order.
struct FirmwareVersion {
    std::uint8_t bytes[6];
    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// The size of a flash section and of the rebuilt image buffer.
inline constexpr std::uint32_t IMAGE_BUFFER_SIZE = 0x10000;

}  // namespace korvfw
