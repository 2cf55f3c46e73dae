/*
 * Compares the whole text with the two accepted versions, so "HTTP/1.10" or a trailing space is
 * refused as Unsupported.
 */
#include "http/version.hpp"

namespace corvane::http {

std::string_view message(HttpVersionError) noexcept { return "unsupported HTTP version"; }

Result<HttpVersion, HttpVersionError> HttpVersion::parse(std::string_view text) noexcept {
    if (text == "HTTP/1.0") return HttpVersion(Http10);
    if (text == "HTTP/1.1") return HttpVersion(Http11);
    return err(HttpVersionError::Unsupported);
}

}  // namespace corvane::http
