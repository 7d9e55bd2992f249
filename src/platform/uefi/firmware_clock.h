// SPDX-License-Identifier: Apache-2.0
// The clock of korvfw.efi: the time-stamp counter, calibrated at start
// against the firmware's Stall; delays by Stall.
#pragma once

#include <cstdint>

namespace korvfw {

// Measures the counter against a wait of the firmware; called once at start,
// before the clock is first read.
void firmware_clock_calibrate();

}  // namespace korvfw
