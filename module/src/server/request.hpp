#pragma once
// _native.Request: one request as a handler sees it. The callback service fills the
// plain PyRequest value on a worker thread (no Python involved) and makes the Python
// object from it on the handler's thread; the properties build their Python values
// on every access.

#include <optional>
#include <string>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "http/connection_info.hpp"
#include "py/types.hpp"
#include "server/header_map.hpp"
#include "server/request_body.hpp"

namespace corvane::native {

struct PyRequest {
    std::string method;  // as received
    std::string path;    // the raw target before "?"
    std::string query;   // after "?", empty when none
    HeaderMap headers;   // lower-case names, the last value of a repeated name
    // Kept as addresses: their texts are made only when a handler asks for them.
    std::optional<http::SocketAddr> remote_addr;
    std::optional<http::SocketAddr> local_addr;
    std::optional<http::Scheme> scheme;
    std::string_view http_version;  // "HTTP/1.0" or "HTTP/1.1", a static text
    std::optional<PyRequestBody> body;
};

extern py::Class<PyRequest> kRequest;

// A new _native.Request holding `value` (GIL held). Empty with an exception set when
// the interpreter refuses.
py::Ref new_request_object(PyRequest value) noexcept;

}  // namespace corvane::native
