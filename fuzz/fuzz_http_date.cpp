// HTTP-date parsing on arbitrary text. A parsed date formats to an IMF-fixdate that
// parses back to the same second; an IMF-fixdate input is exactly that formatting.
// The input's first eight bytes, read as a time, must format, and within four-digit
// years round-trip.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/http_date.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto t = util::http_date::parse(text)) {
        const auto again = util::http_date::format(*t);
        FUZZ_CHECK(again.size() == 29);
        FUZZ_CHECK(util::http_date::parse(again) == t);
        if (text.size() == 29 && text.substr(25) == " GMT" && text[3] == ',')
            FUZZ_CHECK(again == text);
    }
    if (size >= 8) {
        std::int64_t secs;
        std::memcpy(&secs, data, 8);
        // Any time formats without overflow (years beyond four digits are just longer).
        FUZZ_CHECK(util::http_date::format(secs).size() >= 29);
        // Four-digit years only: 0001-01-01 to 9999-12-31.
        constexpr std::int64_t kFirst = -62135596800, kLast = 253402300799;
        secs = kFirst + static_cast<std::int64_t>(static_cast<std::uint64_t>(secs) %
                                                  static_cast<std::uint64_t>(kLast - kFirst + 1));
        const auto s = util::http_date::format(secs);
        FUZZ_CHECK(util::http_date::parse(s) == secs);
    }
    return 0;
}
