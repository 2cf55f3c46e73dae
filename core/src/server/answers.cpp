/*
 * Builds complete plain-text error responses without calling a service. One function fills a
 * header block, has it normalised with the text's length and copies the fields into the engine's
 * response; the short wrappers only fix the status and text. Nothing is kept between calls.
 */
#include "server/answers.hpp"

#include <string>

#include "primitives/canonical.hpp"
#include "primitives/header_block.hpp"
#include "util/bytes.hpp"

namespace corvane::server::answers {

namespace {

// The final newline is part of the body and counts in content-length: the 404 text is 14 bytes.
constexpr std::string_view kBadRequest = "400 Bad Request\n";
constexpr std::string_view kForbidden = "403 Forbidden\n";
constexpr std::string_view kNotFound = "404 Not Found\n";
constexpr std::string_view kMethodNotAllowed = "405 Method Not Allowed\n";
constexpr std::string_view kRequestTimeout = "408 Request Timeout\n";
constexpr std::string_view kPayloadTooLarge = "413 Payload Too Large\n";
constexpr std::string_view kInternalError = "500 Internal Server Error\n";
constexpr std::string_view kServiceUnavailable = "503 Service Unavailable\n";
constexpr std::string_view kGatewayTimeout = "504 Gateway Timeout\n";

}  // namespace

std::string_view status_text(std::uint16_t status) noexcept {
    switch (status) {
        case 400: return kBadRequest;
        case 403: return kForbidden;
        case 404: return kNotFound;
        case 405: return kMethodNotAllowed;
        case 408: return kRequestTimeout;
        case 413: return kPayloadTooLarge;
        case 503: return kServiceUnavailable;
        case 504: return kGatewayTimeout;
        default: return kInternalError;
    }
}

// The text is sent as given and not matched to the status: status 42 with the 404 text is answered
// as a 500 that still carries the 404 text. Callers can pair the two through status_text.
engine::Response canonical_error(std::uint16_t status, std::string_view text, bool is_head) {
    primitives::HeaderBlock headers;
    (void)headers.push_str("content-type", "text/plain; charset=utf-8");
    // HTTP requires an Allow field in a 405 answer. It is added before normalisation so that it
    // goes through the same step as the other fields.
    if (status == 405) (void)headers.push_str("allow", "GET, HEAD");
    const std::uint16_t effective = (status >= 100 && status <= 999) ? status : 500;
    // Fixed names and values: normalisation cannot fail here.
    (void)primitives::canonical::normalize_metadata(effective, headers, text.size(), is_head);

    engine::Response out;
    out.status = effective;
    out.fields.reserve(headers.len());
    for (const auto& f : headers)
        out.fields.push_back(engine::Field{f.name.as_str(), f.value.as_str()});
    // Normalisation has already received the full text length, so leaving the body out for HEAD
    // does not change the announced content-length.
    if (!is_head && !text.empty()) out.body = Bytes::copy_from(text);
    return out;
}

engine::Response bad_request(bool is_head) { return canonical_error(400, kBadRequest, is_head); }

engine::Response payload_too_large(bool is_head) {
    return canonical_error(413, kPayloadTooLarge, is_head);
}

engine::Response internal_error() { return canonical_error(500, kInternalError, false); }

}  // namespace corvane::server::answers
