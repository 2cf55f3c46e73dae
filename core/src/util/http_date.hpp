#pragma once
// HTTP dates: IMF-fixdate out ("Sun, 06 Nov 1994 08:49:37 GMT"); IMF-fixdate, the
// obsolete RFC 850 form and the asctime form in. Pure arithmetic on Unix seconds:
// no locale, no time zone database, no shared state, so safe from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util::http_date {

// The longest text format() makes: 29 characters for the years 0-9999, up to 38 at the
// ends of the int64 range.
inline constexpr std::size_t kMaxFormattedSize = 40;

// IMF-fixdate of a Unix time in whole seconds (negative values are before 1970).
std::string format(std::int64_t unix_seconds);
// The same text written into `out` without allocating; returns its length.
std::size_t format_to(char (&out)[kMaxFormattedSize], std::int64_t unix_seconds) noexcept;
// The same for a clock reading; the sub-second part is dropped (rounded down).
std::string format(std::chrono::system_clock::time_point when);

// Unix seconds of an HTTP-date in any of the three forms, or nullopt when the text is
// not exactly one of them (names are case-sensitive, fields fixed-width, the weekday
// must agree with the date, no leading or trailing characters). A two-digit RFC 850
// year means 1970-2069.
std::optional<std::int64_t> parse(std::string_view text);

}  // namespace corvane::util::http_date
