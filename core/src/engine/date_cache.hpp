#pragma once
// The value of the `date` response header: formatted at most once per second per
// thread, so a busy worker pays one clock read per response.

#include <string_view>

namespace corvane::engine {

// IMF-fixdate of the current second ("Sun, 06 Nov 1994 08:49:37 GMT"). The view stays
// valid on this thread until the next call.
std::string_view cached_http_date() noexcept;

}  // namespace corvane::engine
