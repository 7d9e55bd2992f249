// SPDX-License-Identifier: Apache-2.0
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace korvfw {
namespace {
SystemClock system_clock;
}  // namespace

// Starts on the system clock, so clock calls work before main installs one; constinit makes this
// pointer valid during static initialisation.
constinit Clock* clock_detail::installed = &system_clock;

std::uint32_t SystemClock::now_ms() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    // Truncated to 32 bits, so the value wraps; unsigned differences such as clock_ms() - start
    // stay right across a wrap.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void SystemClock::sleep_ms(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void clock_install(Clock* clock) {
    // Installing nullptr brings back the system clock, so installed is never null.
    clock_detail::installed = clock != nullptr ? clock : &system_clock;
}

void delay_ms(std::uint32_t ms) {
    clock_detail::installed->sleep_ms(ms);
}

}  // namespace korvfw
