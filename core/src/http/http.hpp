#pragma once
// The two cheap request checks that run before any path or body work: the shape of
// the target and the body framing of a request that is never read (static serving).

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/format.hpp"
#include "util/result.hpp"

namespace corvane::http {

enum class RequestValidationError : std::uint8_t {
    MethodNotAllowed,  // for callers; neither check below produces it
    MalformedContentLength,
    BodyTooLarge,
    UnsupportedTransferEncoding,
    ConflictingFraming,
    InvalidTarget,
};

// e.g. "malformed Content-Length".
std::string_view message(RequestValidationError e) noexcept;


// InvalidTarget when the target is empty, does not begin with "/", or holds any
// Unicode White_Space character (query included). Decodes nothing.
Result<void, RequestValidationError> validate_request_target(std::string_view target);

// The header values as received (nullopt when the header is absent). Either header
// alone may pass: a transfer-encoding only when it is blank, a content-length only
// when it is one decimal number (surrounding white space allowed) not above
// `max_body_bytes`.
Result<void, RequestValidationError> validate_request_body(
    std::optional<std::string_view> content_length,
    std::optional<std::string_view> transfer_encoding, std::uint64_t max_body_bytes);

}  // namespace corvane::http

template <>
struct corvane::util::FormatAs<corvane::http::RequestValidationError>
    : corvane::util::FormatByMessage {};
