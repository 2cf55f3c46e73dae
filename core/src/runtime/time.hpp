#pragma once
// Time on the runtime's monotonic clock. Deadlines are computed with saturation: a
// duration too large for the clock gives kNever, a deadline that never fires.

#include <chrono>
#include <cstdint>

#include "runtime/asio.hpp"

namespace corvane::runtime {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;  // nanoseconds
using Deadline = Clock::time_point;

inline constexpr Deadline kNever = Deadline::max();

// now + d, or kNever when the sum is beyond the clock's range. A negative d gives a
// deadline in the past.
Deadline deadline_after(Duration d) noexcept;
Deadline deadline_after(Deadline now, Duration d) noexcept;

// Whole seconds as a Duration, saturating at Duration::max().
Duration duration_from_secs(std::uint64_t secs) noexcept;
// secs + nanos as a Duration, saturating at Duration::max().
Duration duration_from_secs_nanos(std::uint64_t secs, std::uint32_t nanos) noexcept;

// Whole seconds (u64) and nanoseconds: wide enough for every float below 2^64 s, so
// configured values stay exact beyond the clock's range.
struct SecsNanos {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // 0 to 999999999
};
inline constexpr SecsNanos kMaxSecsNanos{UINT64_MAX, 999'999'999};

// The one conversion of float seconds: rounded to the nearest nanosecond (ties to
// even), a nanosecond count of 10^9 carrying into the seconds. NaN, negative values
// and zero give zero (callers validate before converting); 2^64 s or more (and +inf)
// saturate to kMaxSecsNanos.
SecsNanos secs_nanos_from_f64(double secs) noexcept;
// The same as a Duration, saturating at Duration::max().
Duration duration_from_secs_f64(double secs) noexcept;

// Sleeps until the deadline (forever for kNever). A cancelled sleep throws
// system_error(operation_aborted), like every wait of this layer.
Task<void> sleep_until(Deadline deadline);
Task<void> sleep_for(Duration d);

}  // namespace corvane::runtime
