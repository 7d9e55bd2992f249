// SPDX-License-Identifier: Apache-2.0
// The firmware clock's arithmetic: a free-running counter (the time-stamp
// counter) measured once against a known wait of the firmware, then read as
// milliseconds.
#pragma once

#include <cstdint>

namespace korvfw {

// Counter ticks per millisecond, from the counter read before (start) and
// after (end) a wait of wait_us microseconds. A counter that did not advance
// (or a wait shorter than a millisecond's worth of ticks) gives 1, so that
// reading the clock never divides by zero and time still moves.
std::uint64_t ticks_per_ms(std::uint64_t start, std::uint64_t end, std::uint32_t wait_us);

// Milliseconds since origin for a counter reading of now; the counter may
// wrap once between the two readings. Truncated to 32 bits, as the clock's
// users take only differences.
std::uint32_t ms_since(std::uint64_t origin, std::uint64_t now, std::uint64_t ticks_per_ms);

}  // namespace korvfw
