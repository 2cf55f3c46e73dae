#include "engine/date_cache.hpp"

#include <ctime>

namespace corvane::engine {
namespace {

struct DateCache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
};

thread_local DateCache cache;

}  // namespace

std::string_view cached_http_date() noexcept {
    std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        gmtime_r(&now, &tm);
        // Fixed width: 29 characters.
        char* p = cache.text;
        auto put2 = [&](int v) {
            *p++ = char('0' + v / 10);
            *p++ = char('0' + v % 10);
        };
        for (const char* d = days[tm.tm_wday]; *d; ++d) *p++ = *d;
        *p++ = ',';
        *p++ = ' ';
        put2(tm.tm_mday);
        *p++ = ' ';
        for (const char* m = months[tm.tm_mon]; *m; ++m) *p++ = *m;
        *p++ = ' ';
        int year = tm.tm_year + 1900;
        put2(year / 100 % 100);
        put2(year % 100);
        *p++ = ' ';
        put2(tm.tm_hour);
        *p++ = ':';
        put2(tm.tm_min);
        *p++ = ':';
        put2(tm.tm_sec);
        for (const char* g = " GMT"; *g; ++g) *p++ = *g;
        cache.size = static_cast<std::size_t>(p - cache.text);
        cache.second = now;
    }
    return {cache.text, cache.size};
}

}  // namespace corvane::engine
