#pragma once
// _native.Response: what a handler returns (a status, a header map and a body), made
// by its four static constructors, by StaticResponder.respond and by
// ServerBodySource.to_response. Immutable once made; a file in its body stays open
// until the object is destroyed.

#include <cstdint>
#include <variant>

#include "static_files/body.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"
#include "server/header_map.hpp"
#include "util/bytes.hpp"

namespace corvane::native {

// Not visible to Python. Source: a static body source (any of its four kinds).
struct PyResponseBody {
    struct Empty {};
    using Source = static_files::body::BodySource;
    std::variant<Source, Empty, Bytes> value{Empty{}};

    bool is_empty() const noexcept { return std::holds_alternative<Empty>(value); }
    const Bytes* bytes() const noexcept { return std::get_if<Bytes>(&value); }
    const Source* source() const noexcept { return std::get_if<Source>(&value); }

    // The body as a new body source: bytes copied, a file descriptor duplicated
    // (sharing the open file); a descriptor that cannot be duplicated gives an empty
    // source.
    Source copy_as_source() const;
};

struct PyResponse {
    std::uint16_t status = 200;  // not tested against 100..999 here
    HeaderMap headers;
    PyResponseBody body;
};

extern py::Class<PyResponse> kResponse;

// A new _native.Response holding `value` (GIL held).
py::Ref new_response_object(PyResponse value) noexcept;

// The value inside `o` when it is a _native.Response, else null. Borrowed: valid while
// `o` lives; never changes.
const PyResponse* response_value(PyObject* o) noexcept;

}  // namespace corvane::native
