/*
 * Saturating conversions between seconds, durations and deadlines, plus two sleeps on an Asio
 * timer. Float seconds are first split exactly into whole seconds and nanoseconds, then clamped to
 * the clock's range, and only then added to a time point. Each stage stops at its limit, so an
 * oversized timeout ends in the far future and never wraps into the past.
 */
#include "runtime/time.hpp"

#include <cmath>

namespace corvane::runtime {

Deadline deadline_after(Deadline now, Duration d) noexcept {
    using Rep = Duration::rep;
    const Rep base = now.time_since_epoch().count();
    const Rep add = d.count();
    Rep sum = 0;
    // The builtin detects overflow without the undefined behaviour of a plain signed addition. A
    // sum can leave the range only in the direction of `add`, so its sign picks the limit.
    if (__builtin_add_overflow(base, add, &sum)) {
        return add > 0 ? kNever : Deadline::min();
    }
    return Deadline(Duration(sum));
}

Deadline deadline_after(Duration d) noexcept { return deadline_after(Clock::now(), d); }

Duration duration_from_secs(std::uint64_t secs) noexcept {
    constexpr auto kMaxSecs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
    // Checked before the cast, which multiplies by 10^9: with nanosecond ticks the limit is
    // 9223372036 s.
    if (secs > kMaxSecs) return Duration::max();
    return std::chrono::duration_cast<Duration>(
        std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs)));
}

Duration duration_from_secs_nanos(std::uint64_t secs, std::uint32_t nanos) noexcept {
    const Duration whole = duration_from_secs(secs);
    const Duration part{static_cast<Duration::rep>(nanos)};
    // Compared by subtraction because `whole + part` could itself overflow; `part` is never
    // negative, so the subtraction cannot.
    if (whole > Duration::max() - part) return Duration::max();
    return whole + part;
}

SecsNanos secs_nanos_from_f64(double secs) noexcept {
    if (std::isnan(secs) || !(secs > 0.0)) return {};
    constexpr double kTwoPow64 = 18446744073709551616.0;
    if (secs >= kTwoPow64) return kMaxSecsNanos;

    const double whole = std::floor(secs);
    const double frac = secs - whole;  // exact: no more significant bits than secs
    SecsNanos out{static_cast<std::uint64_t>(whole), 0};
    if (frac == 0.0) return out;

    // frac = mant * 2^-shift with an integer mant below 2^53; the nanosecond count is
    // mant * 10^9 / 2^shift, rounded to nearest with ties to even, in exact integers.
    int exp = 0;
    const double m = std::frexp(frac, &exp);  // frac = m * 2^exp, 0.5 <= m < 1
    // A double has 53 significant bits, so scaling by 2^53 leaves an integer. For 0.25, m is 0.5
    // and exp is -1: mant 2^52, shift 54, giving 250000000 ns.
    const auto mant = static_cast<unsigned __int128>(std::ldexp(m, 53));
    const int shift = 53 - exp;  // > 53, since frac < 1
    if (shift >= 120) return out;  // far below half a nanosecond
    const unsigned __int128 scaled = mant * 1'000'000'000u;
    unsigned __int128 q = scaled >> shift;
    const unsigned __int128 rem = scaled - (q << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;

    // Rounding can reach a full second: 0.9999999999 gives 10^9 here and becomes 1 s and 0 ns.
    if (q >= 1'000'000'000u) {
        ++out.secs;  // cannot overflow: whole < 2^64 - 2048
        q -= 1'000'000'000u;
    }
    out.nanos = static_cast<std::uint32_t>(q);
    return out;
}

Duration duration_from_secs_f64(double secs) noexcept {
    const SecsNanos sn = secs_nanos_from_f64(secs);
    return duration_from_secs_nanos(sn.secs, sn.nanos);
}

Task<void> sleep_until(Deadline deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto wait = timer.async_wait(asio::use_awaitable);  // throws when cancelled
    co_await std::move(wait);
}

Task<void> sleep_for(Duration d) { return sleep_until(deadline_after(d)); }

}  // namespace corvane::runtime
