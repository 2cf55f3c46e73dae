#pragma once
// The canonical response: the one form every answer takes before it is sent. It is
// normalised (hop-by-hop fields removed, the body dropped where HTTP forbids one,
// content-length recomputed) and then converted into the engine's response. The body
// buffer moves from owner to owner and is never copied.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.hpp"
#include "http/header_block.hpp"
#include "util/bytes.hpp"
#include "util/format.hpp"
#include "util/result.hpp"

namespace corvane::http {

class ResponseConstructionError {
public:
    enum class Kind : std::uint8_t {
        InvalidStatus,
        InvalidHeader,
        ForbiddenFramingHeader,
        BodyAlreadyConsumed,
        ContentLengthMismatch,
    };

    ResponseConstructionError() = default;
    static ResponseConstructionError invalid_status(std::uint16_t status) noexcept;
    static ResponseConstructionError invalid_header(HeaderError e) noexcept;
    static ResponseConstructionError forbidden_framing_header(std::string name);
    static ResponseConstructionError body_already_consumed() noexcept;
    static ResponseConstructionError content_length_mismatch(std::uint64_t declared,
                                                             std::uint64_t actual) noexcept;

    Kind kind() const noexcept { return kind_; }
    std::uint16_t status() const noexcept { return status_; }             // InvalidStatus
    HeaderError header_error() const noexcept { return header_error_; }   // InvalidHeader
    const std::string& header_name() const noexcept { return text_; }     // ForbiddenFramingHeader
    std::uint64_t declared() const noexcept { return declared_; }         // ContentLengthMismatch
    std::uint64_t actual() const noexcept { return actual_; }             // ContentLengthMismatch

    // e.g. "invalid status code: 99", "invalid header: header name too long".
    std::string message() const;
    // e.g. "InvalidStatus(99)", "ContentLengthMismatch { declared: 1, actual: 2 }".
    std::string debug() const;

    friend bool operator==(const ResponseConstructionError&,
                           const ResponseConstructionError&) = default;

private:
    Kind kind_ = Kind::InvalidStatus;
    std::uint16_t status_ = 0;
    HeaderError header_error_ = HeaderError::InvalidName;
    std::string text_;
    std::uint64_t declared_ = 0;
    std::uint64_t actual_ = 0;
};

// A status code in 100..999.
class StatusCode {
public:
    static Result<StatusCode, ResponseConstructionError> create(std::uint16_t code) noexcept;
    std::uint16_t as_u16() const noexcept { return code_; }
    friend bool operator==(StatusCode, StatusCode) = default;

private:
    explicit StatusCode(std::uint16_t code) noexcept : code_(code) {}
    std::uint16_t code_;
};

// No body at all, or one owned buffer (possibly of length 0).
class CanonicalBody {
public:
    enum class Kind : std::uint8_t { Empty, Bytes };

    CanonicalBody() = default;  // Empty
    static CanonicalBody empty() noexcept { return {}; }
    static CanonicalBody from_bytes(corvane::Bytes data) noexcept;

    Kind kind() const noexcept { return data_ ? Kind::Bytes : Kind::Empty; }
    // The buffer of a Bytes body, nullptr for Empty.
    const corvane::Bytes* bytes() const noexcept { return data_ ? &*data_ : nullptr; }
    // The buffer's length, 0 for Empty.
    std::uint64_t length() const noexcept { return data_ ? data_->size() : 0; }

    // Moves the buffer out (nullopt for Empty); the body is Empty afterwards.
    std::optional<corvane::Bytes> take_bytes() && noexcept {
        auto out = std::move(data_);
        data_.reset();
        return out;
    }

    friend bool operator==(const CanonicalBody&, const CanonicalBody&) = default;

private:
    std::optional<corvane::Bytes> data_;
};

struct ResponseHead {
    HeaderBlock headers;
    std::uint16_t status = 0;
    friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

struct Response : ResponseHead {
    CanonicalBody body;
    friend bool operator==(const Response&, const Response&) = default;
};

// Fill `headers` and set `status` from a StatusCode, then finish with body().
struct ResponseBuilder {
    HeaderBlock headers;
    std::optional<std::uint16_t> status;

    // InvalidStatus(0) when no status was set; otherwise the response takes the
    // headers, status and body unchanged (the status is not tested again).
    Result<Response, ResponseConstructionError> body(CanonicalBody body) &&;
};

namespace canonical {

// The plain-text bodies of the server's own error answers ("404 Not Found\n"), sent
// with content-type kErrorContentType. Empty for a status without one.
inline constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";
std::string_view error_text(std::uint16_t status) noexcept;
// The same text as one buffer made once and shared by every answer; empty for a
// status without a text.
const corvane::Bytes& error_body(std::uint16_t status) noexcept;

// One of: connection, keep-alive, proxy-authenticate, proxy-authorization,
// proxy-connection, te, trailer, transfer-encoding, upgrade (ASCII case-insensitive).
bool is_hop_by_hop_header(std::string_view name) noexcept;
void strip_hop_by_hop(HeaderBlock& headers);
// Removes every field whose name, ASCII-lowered, equals `lower_name`.
void remove_header(HeaderBlock& headers, std::string_view lower_name);

// In place: strips hop-by-hop fields and every content-length, then appends
// "content-length: <body_length>" unless the status is 1xx, 204 or 304, or this
// answers HEAD with a 0-byte body.
Result<void, ResponseConstructionError> normalize_metadata(std::uint16_t status,
                                                           HeaderBlock& headers,
                                                           std::uint64_t body_length,
                                                           bool is_head);

// Drops the body for HEAD, 1xx, 204 and 304 (the content-length of a HEAD answer
// still tells the dropped body's length), then normalize_metadata.
Result<Response, ResponseConstructionError> normalize_response(Response response, bool is_head);

// Into the engine's response: fields in block order, names as stored; a Bytes body
// becomes the engine's single buffer without a copy. A status outside 100..999 is
// InvalidStatus; a field the engine refuses is InvalidHeader(InvalidValue).
Result<http::wire::Response, ResponseConstructionError> to_protocol_response(Response response);

}  // namespace canonical
}  // namespace corvane::http

template <>
struct corvane::util::FormatAs<corvane::http::ResponseConstructionError>
    : corvane::util::FormatByMessage {};
