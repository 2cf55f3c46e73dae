#include "client/config.hpp"

#include <cmath>

namespace corvane::client {

ClientDuration ClientDuration::from_secs_f64(double secs) noexcept {
    if (std::isnan(secs) || !(secs > 0.0)) return {};
    constexpr double kTwoPow64 = 18446744073709551616.0;
    if (secs >= kTwoPow64) return max();

    const double whole = std::floor(secs);
    const double frac = secs - whole;  // exact: no more significant bits than secs
    auto out = ClientDuration{static_cast<std::uint64_t>(whole), 0};
    if (frac == 0.0) return out;

    // frac = mant * 2^-shift with an integer mant below 2^53; the nanosecond count is
    // mant * 10^9 / 2^shift, rounded to nearest with ties to even, in exact integers.
    int exp = 0;
    const double m = std::frexp(frac, &exp);  // frac = m * 2^exp, 0.5 <= m < 1
    const auto mant = static_cast<unsigned __int128>(std::ldexp(m, 53));
    const int shift = 53 - exp;  // > 53, since frac < 1
    if (shift >= 120) return out;  // far below half a nanosecond
    const unsigned __int128 scaled = mant * 1'000'000'000u;
    unsigned __int128 q = scaled >> shift;
    const unsigned __int128 rem = scaled - (q << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;

    if (q >= 1'000'000'000u) {
        ++out.secs;  // cannot overflow: whole < 2^64 - 2048
        q -= 1'000'000'000u;
    }
    out.nanos = static_cast<std::uint32_t>(q);
    return out;
}

}  // namespace corvane::client
