#include "runtime/time.hpp"

#include <cmath>
#include <limits>

namespace corvane::runtime {

Deadline deadline_after(Deadline now, Duration d) noexcept {
    using Rep = Duration::rep;
    const Rep base = now.time_since_epoch().count();
    const Rep add = d.count();
    Rep sum = 0;
    if (__builtin_add_overflow(base, add, &sum)) {
        return add > 0 ? kNever : Deadline::min();
    }
    return Deadline(Duration(sum));
}

Deadline deadline_after(Duration d) noexcept { return deadline_after(Clock::now(), d); }

Duration duration_from_secs(std::uint64_t secs) noexcept {
    constexpr auto kMaxSecs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
    if (secs > kMaxSecs) return Duration::max();
    return std::chrono::duration_cast<Duration>(
        std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs)));
}

Duration duration_from_secs_f64(double secs) noexcept {
    if (std::isnan(secs) || secs <= 0.0) return Duration::zero();
    const double ns = secs * 1e9;
    // Duration::max() as a double rounds up to 2^63, which is out of range itself.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(ns < kLimit)) return Duration::max();
    return Duration(static_cast<Duration::rep>(ns));
}

Task<void> sleep_until(Deadline deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto wait = timer.async_wait(asio::use_awaitable);  // throws when cancelled
    co_await std::move(wait);
}

Task<void> sleep_for(Duration d) { return sleep_until(deadline_after(d)); }

}  // namespace corvane::runtime
