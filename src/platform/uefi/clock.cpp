// SPDX-License-Identifier: Apache-2.0
// The platform clock in the firmware: SystemClock reads the calibrated
// time-stamp counter and waits with the boot services' Stall.
#include "platform/clock.h"

#include "platform/uefi/clock_calibration.h"
#include "platform/uefi/firmware_clock.h"
#include "uefi_runtime/firmware.h"

namespace korvfw {
namespace {

SystemClock system_clock;

// The calibration wait: long enough that the firmware's own timer granularity
// (about a millisecond) costs under 2 % of the measured rate.
constexpr std::uint32_t CALIBRATION_WAIT_US = 50000;

std::uint64_t origin = 0;
std::uint64_t rate = 1;

std::uint64_t counter() {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace

constinit Clock* clock_detail::installed = &system_clock;

void firmware_clock_calibrate() {
    const std::uint64_t start = counter();
    uefi_call_wrapper(BS->Stall, 1, CALIBRATION_WAIT_US);
    const std::uint64_t end = counter();
    rate = ticks_per_ms(start, end, CALIBRATION_WAIT_US);
    origin = end;
}

std::uint32_t SystemClock::now_ms() {
    return ms_since(origin, counter(), rate);
}

void SystemClock::sleep_ms(std::uint32_t ms) {
    uefi_call_wrapper(BS->Stall, 1, static_cast<UINTN>(ms) * 1000u);
}

void clock_install(Clock* clock) {
    clock_detail::installed = clock != nullptr ? clock : &system_clock;
}

void delay_ms(std::uint32_t ms) {
    clock_detail::installed->sleep_ms(ms);
}

}  // namespace korvfw
