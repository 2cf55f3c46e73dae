/*
 * Keeps one formatted date per thread, so no lock is needed, and reformats it when the clock shows
 * another second.
 */
#include "engine/date_cache.hpp"

#include <ctime>

#include "util/http_date.hpp"

namespace corvane::engine {
namespace {

struct DateCache {
    std::time_t second = -1;
    char text[util::http_date::kMaxFormattedSize] = {};
    std::size_t size = 0;
};

thread_local DateCache cache;

}  // namespace

std::string_view cached_http_date() noexcept {
    std::time_t now = std::time(nullptr);
    // Testing for inequality also refreshes the text when the clock is set back.
    if (now != cache.second) {
        cache.size = util::http_date::format_to(cache.text, now);
        cache.second = now;
    }
    return {cache.text, cache.size};
}

}  // namespace corvane::engine
