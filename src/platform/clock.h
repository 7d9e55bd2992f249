// SPDX-License-Identifier: Apache-2.0
// Time: a millisecond clock of which only differences are used, and a delay.
#pragma once

#include <cstdint>

namespace korvfw {

// The real clock is monotonic and its delay sleeps; the simulator and the
// tests install a virtual clock, so that no test waits in real time.
class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds from an arbitrary origin; never runs backwards in a run.
    virtual std::uint32_t now_ms() = 0;
    virtual void sleep_ms(std::uint32_t ms) = 0;
};

// The steady clock of the host, with a sleeping delay.
class SystemClock : public Clock {
  public:
    std::uint32_t now_ms() override;
    void sleep_ms(std::uint32_t ms) override;
};

// Installs the clock for the run; nullptr goes back to the system clock.
void clock_install(Clock* clock);

namespace clock_detail {
extern Clock* installed;  // set only by clock_install
}

// Inline: every mailbox poll reads the clock.
inline std::uint32_t clock_ms() {
    return clock_detail::installed->now_ms();
}
void delay_ms(std::uint32_t ms);

}  // namespace korvfw
