// SPDX-License-Identifier: Apache-2.0
// Pacing virtual time by the wall clock, on a fake wall clock that moves only
// when slept on or told to.
#include <gtest/gtest.h>

#include <vector>

#include "sim/model/virtual_clock.h"

namespace korvfw::sim {
namespace {

class FakeWall : public WallClock {
  public:
    std::uint64_t now_us() override {
        ++reads;
        return now;
    }
    void sleep_us(std::uint64_t us) override {
        sleeps.push_back(us);
        now += us;
    }
    std::uint64_t now = 5'000'000;  // any origin
    int reads = 0;
    std::vector<std::uint64_t> sleeps;
};

TEST(VirtualClock, UnpacedTimeNeverLooksAtTheWall) {
    FakeWall wall;
    VirtualClock clock;
    clock.pace_with(0, wall);
    for (int i = 0; i < 5000; ++i) {
        clock.advance_us(1);
        clock.now_ms();
    }
    clock.sleep_ms(3000);
    clock.sync_to_wall();
    EXPECT_EQ(clock.now_us(), 3'005'000u);
    EXPECT_EQ(wall.reads, 0);
    EXPECT_TRUE(wall.sleeps.empty());
}

TEST(VirtualClock, APacedClockSleepsOffItsLeadWhenTheToolLooksAtMillisecondSteps) {
    FakeWall wall;
    VirtualClock clock;
    clock.advance_us(700);  // before pacing: not counted
    clock.pace_with(0.5, wall);
    const std::uint64_t start = wall.now;
    // A poll loop: one port operation, one look at the clock.
    for (int i = 0; i < 10'000; ++i) {
        clock.advance_us(1);
        clock.now_ms();
    }
    // 10 ms of virtual time at half speed is 5 ms of wall time, slept in
    // steps of one virtual millisecond: one wall read per step, not per look.
    EXPECT_EQ(wall.now - start, 5000u);
    EXPECT_EQ(wall.sleeps.size(), 10u);
    EXPECT_LE(wall.reads, 11);

    // Port operations alone never touch the wall clock; the next look sleeps
    // off their whole lead.
    clock.advance_us(4000);
    EXPECT_EQ(wall.sleeps.size(), 10u);
    EXPECT_EQ(clock.now_ms(), 14u);
    EXPECT_EQ(wall.sleeps.back(), 2000u);

    // At the end of a run the last lead is slept off too.
    clock.advance_us(600);
    clock.pace_now();
    EXPECT_EQ(wall.sleeps.back(), 300u);

    // A delay of the tool sleeps its whole span at once.
    clock.sleep_ms(2000);
    EXPECT_EQ(wall.sleeps.back(), 1'000'000u);
    EXPECT_EQ(wall.now - start, 1'007'300u);
}

TEST(VirtualClock, APacedClockBehindTheWallDoesNotSleep) {
    FakeWall wall;
    VirtualClock clock;
    clock.pace_with(1, wall);
    clock.advance_us(400);
    wall.now += 3000;  // the host was slower than the hardware
    clock.advance_us(2000);
    clock.now_ms();
    EXPECT_TRUE(wall.sleeps.empty());
    // Once virtual time passes the wall again, only that lead is slept off.
    clock.advance_us(1000);
    clock.now_ms();
    EXPECT_EQ(wall.sleeps.size(), 1u);
    EXPECT_EQ(wall.sleeps.back(), 400u);
}

TEST(VirtualClock, SyncToWallCatchesUpAndNeverGoesBack) {
    FakeWall wall;
    VirtualClock clock;
    clock.advance_us(123);
    clock.pace_with(0.1, wall);
    clock.sync_to_wall();
    EXPECT_EQ(clock.now_us(), 123u);
    wall.now += 500'000;  // half a second of wall time is five simulated seconds
    clock.sync_to_wall();
    EXPECT_EQ(clock.now_us(), 5'000'123u);
    clock.advance_us(40);  // just ahead of the wall: a sync keeps it
    clock.sync_to_wall();
    EXPECT_EQ(clock.now_us(), 5'000'163u);
    EXPECT_TRUE(wall.sleeps.empty());

    // Turned off, the clock is plain virtual time again.
    clock.pace_with(0, wall);
    wall.now += 1'000'000;
    clock.sync_to_wall();
    clock.advance_us(10'000);
    EXPECT_EQ(clock.now_us(), 5'010'163u);
    EXPECT_TRUE(wall.sleeps.empty());
}

TEST(VirtualClock, AFrontOnTheHostsClockNeverGetsAheadOfTheScale) {
    // A slow machine (scale 10): each access costs 50 us of simulated time,
    // more than the wall time it takes divided by the scale. Following the
    // wall before each access sleeps the lead off: 100 accesses, 5 ms of
    // simulated time, take 50 ms of wall time.
    FakeWall wall;
    VirtualClock clock;
    clock.pace_with(10, wall);
    const std::uint64_t start = wall.now;
    for (int i = 0; i < 100; ++i) {
        clock.follow_wall();
        clock.advance_us(50);
    }
    clock.follow_wall();
    EXPECT_EQ(clock.now_us(), 5000u);
    EXPECT_EQ(wall.now - start, 50'000u);
    // A fast one (scale 0.05) never sleeps: the wall clock carries it.
    FakeWall fast_wall;
    VirtualClock fast;
    fast.pace_with(0.05, fast_wall);
    fast_wall.now += 1000;
    fast.follow_wall();
    EXPECT_EQ(fast.now_us(), 20'000u);
    EXPECT_TRUE(fast_wall.sleeps.empty());
}

TEST(VirtualClock, TheCountSaturatesAndNeverRunsBackwards) {
    FakeWall wall;
    VirtualClock clock;
    clock.pace_with(MIN_TIME_SCALE, wall);
    wall.now += 365ull * 24 * 3600 * 1'000'000;  // a year of wall time
    clock.sync_to_wall();
    const std::uint64_t year = clock.now_us();
    EXPECT_EQ(year, 365ull * 24 * 3600 * 1'000'000'000);
    clock.advance_us(UINT64_MAX - 5);
    EXPECT_EQ(clock.now_us(), UINT64_MAX);
    clock.advance_us(1);
    clock.sleep_ms(3000);
    wall.now += 1'000'000;
    clock.sync_to_wall();
    EXPECT_EQ(clock.now_us(), UINT64_MAX);
}

}  // namespace
}  // namespace korvfw::sim
