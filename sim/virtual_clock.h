// Virtual time for the simulated machine: nothing in a simulated run waits.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace korvfw::sim {

// Microseconds since the start of the run. Port operations and sleeps move it
// forward; it never runs backwards.
class VirtualClock : public Clock {
  public:
    // Truncated to 32 bits like any millisecond counter; only differences count.
    std::uint32_t now_ms() override { return static_cast<std::uint32_t>(now_us_ / 1000); }
    void sleep_ms(std::uint32_t ms) override { now_us_ += static_cast<std::uint64_t>(ms) * 1000; }

    std::uint64_t now_us() const { return now_us_; }
    void advance_us(std::uint64_t us) { now_us_ += us; }

  private:
    std::uint64_t now_us_ = 0;
};

}  // namespace korvfw::sim
