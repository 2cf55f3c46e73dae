#pragma once
// HTTP dates: IMF-fixdate out ("Sun, 06 Nov 1994 08:49:37 GMT"); IMF-fixdate, the
// obsolete RFC 850 form and the asctime form in. Pure arithmetic on Unix seconds:
// no locale, no time zone database, no shared state, so safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util::http_date {

// IMF-fixdate of a Unix time in whole seconds (negative values are before 1970).
std::string format(std::int64_t unix_seconds);
// The same for a clock reading; the sub-second part is dropped (rounded down).
std::string format(std::chrono::system_clock::time_point when);

// Unix seconds of an HTTP-date in any of the three forms, or nullopt when the text is
// not exactly one of them (names are case-sensitive, fields fixed-width, the weekday
// must agree with the date, no leading or trailing characters). A two-digit RFC 850
// year means 1970-2069.
std::optional<std::int64_t> parse(std::string_view text);

}  // namespace corvane::util::http_date
