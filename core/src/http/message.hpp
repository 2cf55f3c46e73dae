#pragma once
// The plain message types of the HTTP/1.1 engine: what a response handed to the
// engine looks like. No Boost here, so the protocol vocabulary can build them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/bytes.hpp"

namespace corvane::engine {
class StreamBody;
}

namespace corvane::http::wire {

struct Field {
    std::string name;
    std::string value;
    friend bool operator==(const Field&, const Field&) = default;
};

// A body produced chunk by chunk while the response is written (a file stream).
// Defined in engine/stream_body.hpp, which needs the async runtime; only named here.
using engine::StreamBody;

// Empty, one in-memory buffer sent in one piece, or a stream of chunks.
using ResponseBody = std::variant<std::monostate, Bytes, std::shared_ptr<StreamBody>>;

// The engine's own checks for fields it is asked to write: a name of RFC 9110 token
// characters, a value without CR, LF or NUL, each at most 64 KiB.
bool is_valid_field_name(std::string_view name) noexcept;
bool is_valid_field_value(std::string_view value) noexcept;

struct Response {
    std::uint16_t status = 200;
    std::vector<Field> fields;  // in the order they are written
    ResponseBody body;

    // Appends a field after checking it; false (and nothing appended) when refused.
    bool append(std::string name, std::string value);
    // First value of a field, names compared ASCII case-insensitively.
    const std::string* find(std::string_view name) const noexcept;
    // Replaces every field of that name with one field, appended at the end.
    bool set(std::string_view name, std::string value);
    void remove(std::string_view name);

    bool body_is_empty() const noexcept { return std::holds_alternative<std::monostate>(body); }
};

}  // namespace corvane::http::wire
