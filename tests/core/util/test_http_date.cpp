/*
 * Checks the conversion between epoch seconds and HTTP date text in both directions. Formatting
 * yields one fixed form, while parsing must also take two older forms and refuse a long list of
 * near misses. The functions are partly checked against one another, format_to against format and
 * parse against what format wrote, so the table of known instants is what ties them to real dates.
 */
#include "util/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace hd = corvane::util::http_date;

namespace {

struct FormatCase {
    std::int64_t seconds;
    const char* text;
};

TEST(HttpDateFormat, KnownInstants) {
    const FormatCase cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},      // leap day of a 400-year
        {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"},     // 2100 is not leap
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},     // past 32-bit time
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hd::format(c.seconds), c.text) << c.seconds;
        EXPECT_EQ(hd::parse(c.text), std::optional<std::int64_t>(c.seconds)) << c.text;
    }
}

TEST(HttpDateFormat, FormatToWritesTheSameTextWithinItsBuffer) {
    const std::int64_t cases[] = {0, 784111777, -1, 253402300799, 253402300800,
                                  INT64_MAX, INT64_MIN};
    for (const std::int64_t seconds : cases) {
        char out[hd::kMaxFormattedSize];
        const std::size_t n = hd::format_to(out, seconds);
        // Asserted before the text is built, since a length past the buffer would make the next
        // line read beyond its end.
        ASSERT_LE(n, sizeof out) << seconds;
        EXPECT_EQ(std::string(out, n), hd::format(seconds)) << seconds;
    }
    // One second past the last four-digit year the text grows from 29 to 30 characters, which the
    // buffer size has to allow for.
    char out[hd::kMaxFormattedSize];
    EXPECT_EQ(std::string(out, hd::format_to(out, 253402300800)),
              "Sat, 01 Jan 10000 00:00:00 GMT");
}

TEST(HttpDateFormat, TimePointDropsSubSeconds) {
    using namespace std::chrono;
    const system_clock::time_point t{seconds(784111777) + milliseconds(999)};
    EXPECT_EQ(hd::format(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Before the epoch the sub-second part still rounds down, to the earlier second.
    const system_clock::time_point before{milliseconds(-500)};
    // -500 ms lies between seconds -1 and 0; cutting toward zero would give the first second of
    // 1970.
    EXPECT_EQ(hd::format(before), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HttpDateFormat, RoundTripsEveryDayAcrossCenturies) {
    // One instant per day over 1899..2101: format and parse must agree throughout.
    for (std::int64_t day = -25567; day <= 48213; ++day) {
        // 3723 seconds is 01:02:03, three different values, so hours, minutes and seconds mixed up
        // on one side would show.
        const std::int64_t t = day * 86400 + 3723;
        const std::string text = hd::format(t);
        // Stops at the first day that fails, as the loop covers 73781 of them.
        ASSERT_EQ(hd::parse(text), std::optional<std::int64_t>(t)) << text;
    }
}

TEST(HttpDateParse, ThreeFormsOfOneInstant) {
    const char* forms[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994",
        "Sun Nov 06 08:49:37 1994",
    };
    // The two-digit 94 must come out as 1994, and in the form without a zone the day may be padded
    // with a space or a zero.
    for (const char* f : forms) {
        EXPECT_EQ(hd::parse(f), std::optional<std::int64_t>(784111777)) << f;
    }
}

// Pins the century split: 70 reads as 1970, while 00 and 69 read as 2000 and 2069.
TEST(HttpDateParse, Rfc850TwoDigitYearPivot) {
    EXPECT_EQ(hd::parse("Thursday, 01-Jan-70 00:00:00 GMT"), std::optional<std::int64_t>(0));
    EXPECT_EQ(hd::parse("Saturday, 01-Jan-00 00:00:00 GMT"),
              std::optional<std::int64_t>(946684800));
    EXPECT_EQ(hd::parse("Tuesday, 31-Dec-69 23:59:59 GMT"),
              std::optional<std::int64_t>(3155759999));  // 2069
}

// A row can be well formed and still be refused: 6 November 1994 was a Sunday, so the same date
// with "Mon" fails on the weekday alone.
TEST(HttpDateParse, RefusesMalformed) {
    const char* bad[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37 GMT ",   // trailing space
        " Sun, 06 Nov 1994 08:49:37 GMT",   // leading space
        "sun, 06 Nov 1994 08:49:37 GMT",    // names are case-sensitive
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 6 Nov 1994 08:49:37 GMT",     // two-digit day required
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Mon, 06 Nov 1994 08:49:37 GMT",    // wrong weekday
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",    // leap second
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 06 Nov 1994 08-49-37 GMT",
        "Sun, 06 Xyz 1994 08:49:37 GMT",
        "Tue, 29 Feb 1900 00:00:00 GMT",    // 1900 is not leap
        "Sat, 31 Apr 1994 00:00:00 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, +6 Nov 1994 08:49:37 GMT",
        "Sun,  06 Nov 1994 08:49:37 GMT",
        "Sun 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",  // four-digit year in the RFC 850 form
        "Sun, 06-Nov-94 08:49:37 GMT",       // short weekday in the RFC 850 form
        "Sunday, 06 Nov 94 08:49:37 GMT",
        "Monday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov 6 08:49:37 1994",           // asctime day needs its padding
        "Sun Nov  6 08:49:37 1994 ",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov -6 08:49:37 1994",
        "1994-11-06T08:49:37Z",
    };
    for (const char* b : bad) {
        // A const char* is read up to its first NUL, so the NUL case can't be a row of this table.
        // It passes its length instead, 30 for 29 characters and the NUL.
        EXPECT_EQ(hd::parse(b), std::nullopt) << b;
    }
    // An embedded NUL is not the end of the text.
    EXPECT_EQ(hd::parse(std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0", 30)),
              std::nullopt);
}

}  // namespace
