// SPDX-License-Identifier: Apache-2.0
// Inputs that several test programs share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvfw::test {

// The worked example of korvfw.cfg: SVID 0x1A2B, SSID 0x3C4D, NEWFILE 1 and
// the target 120516_00_01_04, with the traps around them (settings outside a
// customer section, a key in the wrong case, a section left and re-entered).
inline constexpr const char* WORKED_EXAMPLE_CFG =
    "// korvfw.cfg\n"
    "SVID = 0x1111\n"
    "[General]\n"
    "[Customer]      // settings written into the image\n"
    "SVID = 0x1A2B   // subsystem vendor ID\n"
    "S S I D = 3c4d\n"
    "svid = 0x9999\n"
    "NEWFILE = 1\n"
    "FWVERSION1 = 0x120516\n"
    "FWVERSION2 = 103\n"
    "[Other]\n"
    "SSID = 0x5555\n"
    "[Customer2]\n"
    "FWVERSION2 = 0x000104\n";

// Repeatable pseudo-random bytes (xorshift32).
inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace korvfw::test
