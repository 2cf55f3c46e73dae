#pragma once
// ParsedUrl: an absolute http or https URL split into host, port and request target.
// A small parser of its own: two schemes, no user information, no control characters
// or spaces; host and path are kept as written (no case folding, no decoding).

#include <cstdint>
#include <string>
#include <string_view>

#include "client/error.hpp"
#include "util/result.hpp"

namespace corvane::client {

struct ParsedUrl {
    // As written, without the brackets of a bracketed literal; never empty; only ASCII
    // letters, digits, '-', '.' and ':'.
    std::string host;
    // From the first '/' after the authority up to the first '#' (the query stays),
    // or "/" when nothing follows the authority.
    std::string path = "/";
    // The explicit port, or 80 for http and 443 for https.
    std::uint16_t port = 80;
    bool is_https = false;

    // Parses the URL text; the errors are InvalidUrl (with its reason),
    // UnsupportedScheme (the scheme as written) and MissingHost.
    static Result<ParsedUrl, ClientError> parse(std::string_view text);

    // The value of the "host" request header: the host (in brackets when it holds
    // ':'), plus ":port" when the port is not the scheme's default.
    std::string authority() const;

    friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

}  // namespace corvane::client
