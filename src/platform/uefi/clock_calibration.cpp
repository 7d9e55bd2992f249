// SPDX-License-Identifier: Apache-2.0
#include "platform/uefi/clock_calibration.h"

namespace korvfw {

std::uint64_t ticks_per_ms(std::uint64_t start, std::uint64_t end, std::uint32_t wait_us) {
    if (wait_us == 0) {
        return 1;
    }
    // The subtraction wraps modulo 2^64, so a counter that wrapped once still gives the true
    // count, and 128 bits keep ticks * 1000 from overflowing.
    const unsigned __int128 ticks = static_cast<std::uint64_t>(end - start);
    // For example, 150000000 ticks over 50000 us give 3000000 per ms.
    const unsigned __int128 per_ms = ticks * 1000u / wait_us;
    if (per_ms == 0) {
        return 1;
    }
    return static_cast<std::uint64_t>(per_ms);
}

std::uint32_t ms_since(std::uint64_t origin, std::uint64_t now, std::uint64_t ticks_per_ms) {
    return static_cast<std::uint32_t>((now - origin) / (ticks_per_ms == 0 ? 1 : ticks_per_ms));
}

}  // namespace korvfw
