// The client's URL parser on arbitrary text. A parsed URL holds only what the request
// may carry, and the URL rebuilt from its parts parses to the same parts.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "client/url.hpp"

using namespace corvane::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = ParsedUrl::parse(text);
    if (!url) return 0;

    FUZZ_CHECK(!url->host.empty());
    for (char c : url->host)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == ':');
    FUZZ_CHECK(!url->path.empty() && url->path[0] == '/');
    for (unsigned char c : url->path) FUZZ_CHECK(c > 0x20 && c != 0x7f && c != '#' && c != '@');

    const auto authority = url->authority();
    // The fragment mark ends the path, so white space at its end is not trimmed away.
    const std::string rebuilt =
        (url->is_https ? "https://" : "http://") + authority + url->path + "#";
    auto again = ParsedUrl::parse(rebuilt);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *url);
    FUZZ_CHECK(again->authority() == authority);
    return 0;
}
