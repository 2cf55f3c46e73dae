#pragma once
// ClientRequest: what a caller wants sent (method, URL text, headers, optional
// body), held exactly as given; checked only when HttpClient.send sends it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/request.hpp"
#include "py/convert.hpp"
#include "py/python.hpp"
#include "py/types.hpp"

namespace corvane::native::client {

struct PyClientRequest {
    std::uint8_t method = 0;
    std::string url;
    // One entry per name (the names of a dict are distinct); no order is promised.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<corvane::client::ClientBody> body;
};

extern py::Class<PyClientRequest> kClientRequest;

// A request body argument: None gives no body; a str is refused; any other
// sequence of ints 0 to 255 (bytes, bytearray, list, tuple...) gives its bytes.
// TypeError or OverflowError naming the parameter.
py::Result<std::optional<corvane::client::ClientBody>> to_body(PyObject* o,
                                                                  py::ArgName where) noexcept;

}  // namespace corvane::native::client
