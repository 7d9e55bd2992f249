// SPDX-License-Identifier: Apache-2.0
// The calendar clock from the firmware's real-time clock, in UTC: what the
// run record's start and end times read.
#include <chrono>
#include <cstdint>
#include <ctime>

#include "uefi_runtime/firmware.h"

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

namespace std::chrono {
inline namespace _V2 {

// The firmware keeps local time with an offset in minutes, or an unknown
// offset (taken as UTC); a clock that cannot be read gives the epoch.
system_clock::time_point system_clock::now() noexcept {
    EFI_TIME time{};
    if (uefi_call_wrapper(RT->GetTime, 2, &time, nullptr) != EFI_SUCCESS) {
        return time_point{};
    }
    std::int64_t seconds = days_from_civil(time.Year, time.Month, time.Day) * 86400 +
                           time.Hour * 3600 + time.Minute * 60 + time.Second;
    if (time.TimeZone != EFI_UNSPECIFIED_TIMEZONE) {
        seconds -= static_cast<std::int64_t>(time.TimeZone) * 60;
    }
    return time_point{duration_cast<system_clock::duration>(
        std::chrono::seconds{seconds} + std::chrono::nanoseconds{time.Nanosecond})};
}

}  // namespace _V2
}  // namespace std::chrono

extern "C" {

std::tm* gmtime_r(const std::time_t* when, std::tm* out) {
    const std::int64_t seconds = *when;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The date of a day count, the inverse of days_from_civil.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(z - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year =
        static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    *out = std::tm{};
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_mon = static_cast<int>(month - 1);
    out->tm_mday = static_cast<int>(day);
    out->tm_hour = static_cast<int>(rest / 3600);
    out->tm_min = static_cast<int>(rest % 3600 / 60);
    out->tm_sec = static_cast<int>(rest % 60);
    return out;
}

}  // extern "C"
