/*
 * Converts between Unix seconds and HTTP-date text by way of a count of days since 1970.
 * Formatting splits the seconds into a day and a second of that day, then turns the day into a
 * calendar date and weekday. Parsing picks one of three fixed layouts, cuts out the fields and
 * hands them to assemble, which checks the date and does the arithmetic back to seconds.
 */
#include "util/http_date.hpp"

#include <array>

#include <fmt/format.h>

namespace corvane::util::http_date {

namespace {

// Sunday comes first in both weekday tables, because their indexes are compared with, or taken
// from, weekday_from_days.
constexpr std::array<std::string_view, 7> kDayShort = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kDayLong = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonth = {"Jan", "Feb", "Mar", "Apr",
                                                     "May", "Jun", "Jul", "Aug",
                                                     "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity where plain division rounds toward zero: -1 / 86400 is 0, but
// the second before 1970 belongs to day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, so a leap day falls at the end of its year; January and
    // February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<std::int64_t>(y - era * 400);
    const std::int64_t mp = m > 2 ? m - 3 : m + 9;
    // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 31,
    // May gives 61.
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
    // 1970-01-01, so the latter date gives 0.
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;  // 1-12
    unsigned day;    // 1-31
};

// Inverse of days_from_civil, using the same years that start in March.
Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing by 365. Day 1460 is the leap day ending
    // year 3: (1460 - 1) / 365 is 3, where 1460 / 365 would give 4.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// 0 = Sunday; 1970-01-01 was a Thursday.
unsigned weekday_from_days(std::int64_t days) noexcept {
    // Flooring keeps the result in 0-6 for days before 1970 too: day -5 gives -5 + 7 + 4 = 6, a
    // Saturday.
    return static_cast<unsigned>(days - floor_div(days + 4, 7) * 7 + 4);
}

bool is_leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1-12, since it indexes the table unchecked; month_index supplies such a value.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Fixed-width decimal field; nullopt unless every character is an ASCII digit.
std::optional<unsigned> digits(std::string_view s) noexcept {
    // There is no overflow check, as callers pass at most four characters. An empty field would
    // give 0.
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

std::optional<unsigned> find_index(std::string_view name,
                                   const std::string_view* names, unsigned count) noexcept {
    for (unsigned i = 0; i < count; ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

std::optional<unsigned> month_index(std::string_view s) noexcept {
    auto i = find_index(s, kMonth.data(), 12);
    if (!i) return std::nullopt;
    return *i + 1;
}

struct Clock {
    unsigned hour, minute, second;
};

// "HH:MM:SS"; second 60 (a leap second) has no Unix time and is refused.
std::optional<Clock> parse_clock(std::string_view s) noexcept {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
    auto h = digits(s.substr(0, 2));
    auto m = digits(s.substr(3, 2));
    auto sec = digits(s.substr(6, 2));
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
    return Clock{*h, *m, *sec};
}

std::optional<std::int64_t> assemble(unsigned weekday, std::int64_t year, unsigned month,
                                     unsigned day, Clock clock) noexcept {
    // Checked before the conversion, because days_from_civil would carry 30 February into March
    // without complaint.
    if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
    const std::int64_t days = days_from_civil(year, month, day);
    if (weekday_from_days(days) != weekday) return std::nullopt;
    // Sun, 06 Nov 1994 08:49:37 is day 9075, so 9075 * 86400 + 31777 = 784111777.
    return days * kSecondsPerDay + clock.hour * 3600 + clock.minute * 60 + clock.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_imf_fixdate(std::string_view s) noexcept {
    // The length test comes first, so that the indexes and substr calls after it stay in range.
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' ||
        s[16] != ' ' || s.substr(25) != " GMT")
        return std::nullopt;
    auto wd = find_index(s.substr(0, 3), kDayShort.data(), 7);
    auto day = digits(s.substr(5, 2));
    auto month = month_index(s.substr(8, 3));
    auto year = digits(s.substr(12, 4));
    auto clock = parse_clock(s.substr(17, 8));
    if (!wd || !day || !month || !year || !clock) return std::nullopt;
    return assemble(*wd, *year, *month, *day, *clock);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parse_rfc850(std::string_view s) noexcept {
    // The weekday name varies in length, so the comma is the anchor: from there on the text has a
    // fixed 24 characters and constant offsets.
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto wd = find_index(s.substr(0, comma), kDayLong.data(), 7);
    if (!wd) return std::nullopt;
    const std::string_view rest = s.substr(comma);
    // ", 06-Nov-94 08:49:37 GMT"
    if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' ||
        rest[8] != '-' || rest[11] != ' ' || rest.substr(20) != " GMT")
        return std::nullopt;
    auto day = digits(rest.substr(2, 2));
    auto month = month_index(rest.substr(5, 3));
    auto yy = digits(rest.substr(9, 2));
    auto clock = parse_clock(rest.substr(12, 8));
    if (!day || !month || !yy || !clock) return std::nullopt;
    // A fixed pivot keeps parsing independent of the clock.
    const std::int64_t year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    return assemble(*wd, year, *month, *day, *clock);
}

// "Sun Nov  6 08:49:37 1994" (the day may also be written "06")
std::optional<std::int64_t> parse_asctime(std::string_view s) noexcept {
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ')
        return std::nullopt;
    auto wd = find_index(s.substr(0, 3), kDayShort.data(), 7);
    auto month = month_index(s.substr(4, 3));
    std::optional<unsigned> day;
    // A padded day has a single digit after the space; digits would refuse the space itself.
    if (s[8] == ' ') {
        day = digits(s.substr(9, 1));
    } else {
        day = digits(s.substr(8, 2));
    }
    auto clock = parse_clock(s.substr(11, 8));
    auto year = digits(s.substr(20, 4));
    if (!wd || !month || !day || !clock || !year) return std::nullopt;
    return assemble(*wd, *year, *month, *day, *clock);
}

}  // namespace

std::size_t format_to(char (&out)[kMaxFormattedSize], std::int64_t unix_seconds) noexcept {
    const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
    // From the remainder, not seconds - days * 86400: that product overflows near the
    // ends of the range.
    std::int64_t secs = unix_seconds % kSecondsPerDay;
    // The remainder takes the sign of the seconds, so it is moved into 0-86399 to match the
    // floored day: -1 becomes day -1 and 86399, which is 23:59:59 on 31 Dec 1969.
    if (secs < 0) secs += kSecondsPerDay;
    const Civil c = civil_from_days(days);
    const auto written = fmt::format_to_n(
        out, kMaxFormattedSize, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
        kDayShort[weekday_from_days(days)], c.day, kMonth[c.month - 1], c.year, secs / 3600,
        secs / 60 % 60, secs % 60);
    // This size is the full length of the text even if it were cut off, so it is a valid length
    // for out only while kMaxFormattedSize covers the longest date. No terminating null is
    // written.
    return written.size;
}

std::string format(std::int64_t unix_seconds) {
    char text[kMaxFormattedSize];
    return std::string(text, format_to(text, unix_seconds));
}

std::string format(std::chrono::system_clock::time_point when) {
    // floor, not a truncating cast: half a second before 1970 becomes -1, not 0.
    const auto secs =
        std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    return format(static_cast<std::int64_t>(secs));
}

std::optional<std::int64_t> parse(std::string_view text) {
    // Length and fourth character tell the forms apart. The RFC 850 form has 30 to 33 characters,
    // depending on the weekday name, so it never matches the first two tests; other text also ends
    // up in its parser and is refused there.
    if (text.size() == 29 && text[3] == ',') return parse_imf_fixdate(text);
    if (text.size() == 24 && text[3] == ' ') return parse_asctime(text);
    return parse_rfc850(text);
}

}  // namespace corvane::util::http_date
