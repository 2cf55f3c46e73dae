#pragma once
// ServerRequestError: why a static-file request is refused before any file is looked
// at. Inside the system a value that StaticResponder turns into a ValueError; for
// Python a class whose four variant classes (class attributes, subclasses of it) can
// be built, inspected and matched.

#include <cstdint>
#include <string>
#include <variant>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"

namespace corvane::native {

class ServerRequestError {
public:
    struct MethodNotAllowed {
        std::string allowed;
    };
    struct TargetInvalid {
        std::string reason;
    };
    struct PathRejected {
        std::string reason;
    };
    struct BodyNotAllowed {};
    // In tag order 0..3.
    using Variant = std::variant<MethodNotAllowed, TargetInvalid, PathRejected, BodyNotAllowed>;

    ServerRequestError() = default;
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ServerRequestError(V&& v) : value_(std::forward<V>(v)) {}

    std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(value_.index()); }
    const Variant& value() const noexcept { return value_; }

    // "Method not allowed; use {}", "Invalid request target: {}", "Path rejected: {}",
    // "Request body not allowed".
    std::string message() const;

    // Consumes the value; sets ValueError(message) as the pending exception.
    static py::Raised into_py_err(ServerRequestError value) noexcept;

private:
    Variant value_;
};

extern py::Class<ServerRequestError> kServerRequestError;

// The base class with its four variant classes attached (created on first use), for
// the module's registration. New reference, or empty with an exception set.
py::Ref server_request_error_class(PyObject* module) noexcept;

}  // namespace corvane::native
