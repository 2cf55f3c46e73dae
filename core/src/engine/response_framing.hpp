#pragma once
// How a response goes on the wire, without I/O: from its status, the request's method
// and version, whether the connection may stay open, its fields and the kind and size
// of its body, to the framing of the body (content-length, chunked, until close or
// none), whether the connection closes after it, and the bytes of its head (lower-case
// names, a date when the fields carry none, the engine's own framing fields).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "engine/request_head.hpp"

namespace corvane::engine {

using http::wire::Field;
using http::wire::is_valid_field_name;
using http::wire::is_valid_field_value;

enum class BodyKind : std::uint8_t { Empty, InMemory, Stream };
enum class BodyFraming : std::uint8_t {
    None,        // no body bytes at all (HEAD, 1xx, 204, 304, or a length of 0)
    Length,      // exactly `length` bytes after a content-length
    Chunked,     // chunked transfer coding, ended by the last chunk
    UntilClose,  // HTTP/1.0 without a length: the close ends the body
};

struct ResponseShape {
    std::uint16_t status = 200;  // 100 to 999
    bool head_request = false;
    HttpVersion version = HttpVersion::Http11;
    // The request side allows reuse: keep-alive on, the request asked for it, no
    // graceful close, the request body was read to its end.
    bool reusable = true;
    // Framing a check above the engine may have refused: the request carried its
    // content-length more than once, or declared a body the callback never read. An
    // error answer to such a request ends the connection, since the check that refused
    // it need not agree with the engine on where the next request begins.
    bool repeated_length = false;
    bool unread_body = false;
    std::span<const Field> fields;
    BodyKind body = BodyKind::Empty;
    std::uint64_t body_size = 0;  // of an InMemory body
    std::string_view date;        // written when the fields carry no date
};

struct FramingPlan {
    BodyFraming framing = BodyFraming::None;
    std::uint64_t length = 0;  // for Length: the body bytes to send
    bool keep_alive = false;   // the connection stays open after this response
};

// Decides the framing and writes the head into `head` (replacing its contents).
// Fields that are not valid to write are left out, as are the response's own
// content-length and transfer-encoding (the engine writes its own) and, unless the
// connection stays open (or for a 101), its connection fields.
FramingPlan frame_response(const ResponseShape& shape, std::string& head);

// The reason phrase written after a status; empty for a status without one.
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace corvane::engine
