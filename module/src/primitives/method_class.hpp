#pragma once
// Method: a validated HTTP method token as a Python value class, and the check that
// admits only the two methods static resolution serves.

#include <cstdint>
#include <string_view>

#include "http/method.hpp"
#include "py/types.hpp"

namespace corvane::native {

using PyMethod = http::Method;

extern py::Class<PyMethod> kMethod;

// The methods a static file answers.
enum class StaticMethod : std::uint8_t { Get, Head };

// Exactly "GET" or "HEAD" (letter case significant); anything else gives a pending
// RequestValidationError("unsupported method: {text}", "method_not_allowed").
py::Result<StaticMethod> parse_method(std::string_view text) noexcept;

// Method(value) and parse_method(value): the text as a new Method, or a pending
// MethodError(message, "invalid_method").
PyObject* new_method(PyTypeObject* type, std::string_view text) noexcept;

}  // namespace corvane::native
