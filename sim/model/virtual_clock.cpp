// SPDX-License-Identifier: Apache-2.0
#include "sim/model/virtual_clock.h"

#include <chrono>
#include <thread>

namespace korvfw::sim {

namespace {

// Uses the steady clock, which only moves forward, so the pacing's wall-time differences never go
// negative.
class SystemWallClock : public WallClock {
  public:
    std::uint64_t now_us() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    // sleep_for goes on sleeping after a signal handler has run.
    void sleep_us(std::uint64_t us) override {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
};

// A double of microseconds as a count, saturating instead of overflowing.
std::uint64_t to_us(double us) {
    // Also turns NaN and negative values into 0, since every comparison with NaN is false.
    if (!(us > 0)) {
        return 0;
    }
    // 1.8e19 lies just below 2^64, so any value cast here fits in 64 bits.
    return us >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(us);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

WallClock& system_wall_clock() {
    static SystemWallClock clock;
    return clock;
}

void VirtualClock::pace_with(double time_scale, WallClock& wall) {
    // Also catches a NaN scale; with next_check_us_ at UINT64_MAX, now_ms and sleep_ms never call
    // pace().
    if (!(time_scale > 0)) {
        scale_ = 0;
        wall_ = nullptr;
        next_check_us_ = UINT64_MAX;
        return;
    }
    scale_ = time_scale > MAX_TIME_SCALE ? MAX_TIME_SCALE : time_scale;
    wall_ = &wall;
    // Pacing counts from this call: both origins restart here.
    origin_wall_us_ = wall.now_us();
    origin_virtual_us_ = now_us_;
    next_check_us_ = saturating_add(now_us_, PACE_CHECK_US);
}

void VirtualClock::pace() {
    next_check_us_ = saturating_add(now_us_, PACE_CHECK_US);
    // Due wall time is the wall origin plus the virtual time elapsed since the origin, times the
    // scale. For example, at scale 0.1 with 5000 us elapsed it is the origin plus 500; if the wall
    // stands at the origin plus 200, the clock sleeps 300.
    const std::uint64_t due = saturating_add(
        origin_wall_us_, to_us(static_cast<double>(now_us_ - origin_virtual_us_) * scale_));
    const std::uint64_t wall = wall_->now_us();
    if (due > wall) {
        wall_->sleep_us(due - wall);
    }
}

std::uint32_t VirtualClock::paced_now_ms() {
    pace();
    return static_cast<std::uint32_t>(now_us_ / 1000);
}

void VirtualClock::sync_to_wall() {
    if (wall_ == nullptr) {
        return;
    }
    const std::uint64_t wall = wall_->now_us();
    if (wall <= origin_wall_us_) {
        return;
    }
    const std::uint64_t due = saturating_add(
        origin_virtual_us_, to_us(static_cast<double>(wall - origin_wall_us_) / scale_));
    if (due > now_us_) {
        now_us_ = due;
        // Virtual time now matches the wall clock: nothing to sleep off yet.
        next_check_us_ = saturating_add(now_us_, PACE_CHECK_US);
    }
}

}  // namespace korvfw::sim
