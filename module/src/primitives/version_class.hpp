#pragma once
// HttpVersion: HTTP/1.0 or HTTP/1.1 as a Python value class.

#include <string_view>

#include "http/version.hpp"
#include "py/types.hpp"

namespace corvane::native {

using PyHttpVersion = http::HttpVersion;

extern py::Class<PyHttpVersion> kHttpVersion;

// HttpVersion(value) and parse_http_version(value): a new HttpVersion, or a pending
// HttpVersionError("unsupported HTTP version", "unsupported_version").
PyObject* new_http_version(PyTypeObject* type, std::string_view text) noexcept;

}  // namespace corvane::native
