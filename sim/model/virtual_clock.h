// SPDX-License-Identifier: Apache-2.0
// Virtual time for the simulated machine, optionally paced by the wall clock.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace korvfw::sim {

// The host's time as the pacing sees it: microseconds from an arbitrary
// origin, and a sleep. Tests install a fake that moves only when told.
class WallClock {
  public:
    virtual ~WallClock() = default;
    virtual std::uint64_t now_us() = 0;
    // Waits (never spins) at least `us` microseconds.
    virtual void sleep_us(std::uint64_t us) = 0;
};

// The host's steady clock and a sleeping wait.
WallClock& system_wall_clock();

// Largest time_scale a machine file may give: a simulated second then takes
// 1000 s of wall time.
inline constexpr double MAX_TIME_SCALE = 1000.0;
// Smallest time_scale but 0: a simulated second then takes 1 ms of wall time.
// Smaller ones would make a long rehearsal's simulated microseconds outgrow
// the clock's 64-bit count (a year of wall time at this scale is 3e16 us).
inline constexpr double MIN_TIME_SCALE = 0.001;

// Microseconds since the start of the run. Port operations and sleeps move it
// forward; it never runs backwards.
//
// Time scale s (see pace_with): 0, the default, lets virtual time run as fast
// as the host allows and never looks at the wall clock. With s > 0 a span of
// virtual time v corresponds to v * s of wall time (1: real hardware speed;
// 0.1: ten times faster), counted from the pace_with call. Two ways of keeping
// that, one per kind of front:
//  - the tool runs on this clock (korvfw-sim): whenever the tool reads the
//    clock (now_ms) or waits (sleep_ms), the clock first sleeps off any lead
//    of virtual time over the wall clock, so the tool never sees time run
//    ahead. The wall clock is read only after virtual time has moved by at
//    least PACE_CHECK_US since the last look, and advance_us (every port
//    operation) never looks: the hot path stays as short as unpaced.
//  - the tool runs on the host's clock and the machine only answers its
//    accesses: the front calls sync_to_wall before each access, so that a
//    modelled 1 s erase ends after about s seconds of wall time.
class VirtualClock : public Clock {
  public:
    static constexpr std::uint64_t PACE_CHECK_US = 1000;

    // Truncated to 32 bits like any millisecond counter; only differences count.
    std::uint32_t now_ms() override {
        if (now_us_ >= next_check_us_) [[unlikely]] {
            return paced_now_ms();
        }
        return static_cast<std::uint32_t>(now_us_ / 1000);
    }
    void sleep_ms(std::uint32_t ms) override {
        advance_us(static_cast<std::uint64_t>(ms) * 1000);
        if (now_us_ >= next_check_us_) {
            pace();
        }
    }

    std::uint64_t now_us() const { return now_us_; }
    // Saturates at the end of the count rather than wrapping to 0.
    void advance_us(std::uint64_t us) {
        if (__builtin_add_overflow(now_us_, us, &now_us_)) [[unlikely]] {
            now_us_ = UINT64_MAX;
        }
    }

    // Starts pacing at `time_scale` (0 to MAX_TIME_SCALE; 0 stops pacing) from
    // now, on `wall`, which must outlive the clock's use.
    void pace_with(double time_scale, WallClock& wall = system_wall_clock());
    double time_scale() const { return scale_; }

    // Sleeps off any lead of virtual time over the wall clock now, whatever
    // the tool last looked at: a front calls it when the tool's run ends, so
    // that the whole run takes its share of wall time. Does nothing when not paced.
    void pace_now() {
        if (wall_ != nullptr) {
            pace();
        }
    }

    // Moves virtual time forward to where the wall clock says it should be;
    // never backwards, never sleeps. Does nothing when not paced.
    void sync_to_wall();

    // What a front whose tool runs on the host's clock calls before each
    // access: sync_to_wall, then sleeps off any lead the accesses themselves
    // gave virtual time, so that a span v of virtual time never takes less
    // than v * s of wall time, whatever the scale. Does nothing when not paced.
    void follow_wall() {
        if (wall_ != nullptr) {
            sync_to_wall();
            pace();
        }
    }

  private:
    // Sleeps off any lead of virtual time over the wall clock.
    void pace();
    // pace(), then now_ms(); out of line, so that now_ms stays a leaf.
    [[gnu::cold, gnu::noinline]] std::uint32_t paced_now_ms();

    std::uint64_t now_us_ = 0;
    std::uint64_t next_check_us_ = UINT64_MAX;  // UINT64_MAX: not paced
    double scale_ = 0;
    WallClock* wall_ = nullptr;
    std::uint64_t origin_wall_us_ = 0;
    std::uint64_t origin_virtual_us_ = 0;
};

}  // namespace korvfw::sim
