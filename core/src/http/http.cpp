/*
 * Decides from the target text and two framing header values whether a request may go on, without
 * reading a body. The two checks share no state, and each stops at its first failed rule, so the
 * order of the tests settles which error the caller sees.
 */
#include "http/http.hpp"

#include "util/decimal.hpp"
#include "util/whitespace.hpp"

namespace corvane::http {

std::string_view message(RequestValidationError e) noexcept {
    switch (e) {
        case RequestValidationError::MethodNotAllowed:
            return "method not allowed for static serving";
        case RequestValidationError::MalformedContentLength: return "malformed Content-Length";
        case RequestValidationError::BodyTooLarge: return "request body too large";
        case RequestValidationError::UnsupportedTransferEncoding:
            return "unsupported Transfer-Encoding on read-only request";
        case RequestValidationError::ConflictingFraming:
            return "both Content-Length and Transfer-Encoding present";
        case RequestValidationError::InvalidTarget: return "request target is not valid origin-form";
    }
    return "request target is not valid origin-form";
}

Result<void, RequestValidationError> validate_request_target(std::string_view target) {
    if (target.empty() || target.front() != '/' || util::contains_white_space(target))
        return err(RequestValidationError::InvalidTarget);
    return {};
}

Result<void, RequestValidationError> validate_request_body(
    std::optional<std::string_view> content_length,
    std::optional<std::string_view> transfer_encoding, std::uint64_t max_body_bytes) {
    // Presence alone counts: even a blank transfer-encoding conflicts when a content-length is
    // there too.
    if (content_length && transfer_encoding) return err(RequestValidationError::ConflictingFraming);
    if (transfer_encoding) {
        // No coding is let through, so "identity" is refused just like "chunked".
        if (!util::trim_white_space(*transfer_encoding).empty())
            return err(RequestValidationError::UnsupportedTransferEncoding);
        return {};
    }
    if (!content_length) return {};
    const auto length = util::parse_digits(util::trim_white_space(*content_length));
    if (!length) return err(RequestValidationError::MalformedContentLength);
    // The limit is inclusive: with max_body_bytes 0, "0" passes and "1" is BodyTooLarge.
    if (*length > max_body_bytes) return err(RequestValidationError::BodyTooLarge);
    return {};
}

}  // namespace corvane::http
