// SPDX-License-Identifier: Apache-2.0
// The firmware clock's arithmetic, on the host: the counter's rate measured
// against a known wait, and milliseconds read from it.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/uefi/clock_calibration.h"
#include "platform/uefi/exit_status.h"

namespace korvfw {
namespace {

struct Calibration {
    const char* name;
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t wait_us;
    std::uint64_t per_ms;
};

const Calibration CALIBRATIONS[] = {
    {"Exact", 1000, 1000 + 2'500'000ull * 50, 50000, 2'500'000},
    {"TruncatesTheFraction", 0, 149'999, 50000, 2999},
    // The counter wrapped during the wait: the difference still counts.
    {"CounterWrapped", UINT64_MAX - 99, 50'000 - 100, 50000, 1000},
    // Ticks times 1000 beyond 64 bits: the rate still comes out whole.
    {"ProductBeyond64Bits", 0, 4'000'000ull * 4'000'000'000ull, 4'000'000'000u, 4'000'000'000},
    // No progress, or no wait: a rate of 1, never a division by zero.
    {"CounterStood", 77, 77, 50000, 1},
    {"NoWait", 0, 1000, 0, 1},
    {"SlowerThanATickPerMs", 0, 10, 50000, 1},
};

TEST(FirmwareClock, RateFromOneMeasuredWait) {
    for (const Calibration& c : CALIBRATIONS) {
        EXPECT_EQ(ticks_per_ms(c.start, c.end, c.wait_us), c.per_ms) << c.name;
    }
}

TEST(FirmwareClock, MillisecondsSinceTheOrigin) {
    // A 2.5 GHz counter: 3 s after the origin is 3000 ms, and a tick short of
    // a millisecond is still the millisecond before.
    const std::uint64_t rate = 2'500'000;
    EXPECT_EQ(ms_since(10, 10, rate), 0u);
    EXPECT_EQ(ms_since(10, 10 + 3000 * rate, rate), 3000u);
    EXPECT_EQ(ms_since(10, 10 + 3000 * rate - 1, rate), 2999u);
    // Across the counter's wrap.
    EXPECT_EQ(ms_since(UINT64_MAX - rate + 1, 5 * rate, rate), 6u);
    // A waits' length measured across the 32-bit wrap of the milliseconds.
    const std::uint64_t origin = 0;
    const std::uint64_t before = (UINT64_C(0xFFFFFFFF) - 1000) * 1000;
    const std::uint32_t early = ms_since(origin, before, 1000);
    const std::uint32_t late = ms_since(origin, before + 3000 * 1000, 1000);
    EXPECT_EQ(static_cast<std::uint32_t>(late - early), 3000u);
    // A rate of 0 (never calibrated) reads as 1.
    EXPECT_EQ(ms_since(0, 42, 0), 42u);
}

TEST(FirmwareClock, ExitStatusAsEfiStatus) {
    EXPECT_EQ(efi_exit_status(0), 0u);
    EXPECT_EQ(efi_exit_status(1), 0x8000000000000015ull);  // EFI_ABORTED
}

}  // namespace
}  // namespace korvfw
