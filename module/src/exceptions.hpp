#pragma once
// The module's exception classes (all under CorvaneError) and the ways the bindings
// raise them. The primitives API raises (message, code); DuplicateHeaderError gets
// (message, name, count); the server API and the client raise a message alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "path/rejected.hpp"
#include "http/header_block.hpp"
#include "py/python.hpp"
#include "util/io_error.hpp"

namespace corvane::native {

// In registration order.
enum class Exc : std::uint8_t {
    CorvaneError,
    PathPolicyError,
    RequestTargetError,
    SecureRootError,
    RequestValidationError,
    BodySourceError,
    ResponseConstructionError,
    LifecycleError,
    RequestBodyError,
    RequestBodyRejectedError,
    RequestBodyTooLargeError,
    RequestBodyTimeoutError,
    RequestBodyDisconnectedError,
    RequestBodyIncompleteError,
    RequestBodyConsumedError,
    RequestBodyCancelledError,
    MethodError,
    HttpVersionError,
    HeaderError,
    DuplicateHeaderError,
};

inline constexpr std::size_t kExceptionCount = 20;

// The short name, e.g. "CorvaneError".
const char* exception_name(Exc e) noexcept;

// The class object, created on first use together with any base not made yet; kept
// for the life of the process. Borrowed; null with an exception set when the
// interpreter refuses to create it (SystemError "Failed to initialize new exception
// type. ...", the interpreter's error as its cause).
PyObject* exception_class(Exc e) noexcept;

// Pending `cls(message, code)`.
py::Raised raise(Exc e, std::string_view message, std::string_view code) noexcept;
// Pending `cls(message)`.
py::Raised raise(Exc e, std::string_view message) noexcept;
// Pending DuplicateHeaderError(message, name, count).
py::Raised raise_duplicate_header(const http::DuplicateHeaderError& e) noexcept;

// Pending SecureRootError(text, "io_error"); an OS error's text is
// "{message} (os error {errno})".
py::Raised io_err_to_pyerr(IoError e) noexcept;

// The class a path rejection is raised as: PathPolicyError or RequestTargetError.
Exc path_rejection_class(path::PathRejection r) noexcept;
// Pending PathPolicyError/RequestTargetError(message, code).
py::Raised path_rejection_to_pyerr(path::PathRejection r) noexcept;

}  // namespace corvane::native
