#include "http/http.hpp"

#include <limits>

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

namespace {

// Digits only, read as u64; nullopt for anything else or on overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (kMax - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

Result<void, RequestValidationError> validate_request_target(std::string_view target) {
    if (target.empty() || target.front() != '/' || util::contains_white_space(target))
        return err(RequestValidationError::InvalidTarget);
    return {};
}

Result<void, RequestValidationError> validate_request_body(
    std::optional<std::string_view> content_length,
    std::optional<std::string_view> transfer_encoding, std::uint64_t max_body_bytes) {
    if (content_length && transfer_encoding) return err(RequestValidationError::ConflictingFraming);
    if (transfer_encoding) {
        if (!util::trim_white_space(*transfer_encoding).empty())
            return err(RequestValidationError::UnsupportedTransferEncoding);
        return {};
    }
    if (!content_length) return {};
    const auto length = parse_decimal_u64(util::trim_white_space(*content_length));
    if (!length) return err(RequestValidationError::MalformedContentLength);
    if (*length > max_body_bytes) return err(RequestValidationError::BodyTooLarge);
    return {};
}

}  // namespace corvane::http
