#pragma once
// ClientError: the Python-side twin of the client's error cases. The class
// `ClientError` (no constructor, subclassable) carries twelve variant classes as
// class attributes; they are plain values that Python code may build and match on.
// A failed client call never raises them: it raises CorvaneError with the case's
// message text.

#include <cstdint>
#include <string>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"

namespace corvane::client {
class ClientError;
}

namespace corvane::native::client {

// The twelve cases, in their fixed order.
enum class ErrorCase : std::uint8_t {
    InvalidUrl,
    UnsupportedScheme,
    MissingHost,
    InvalidHeader,
    BodyTooLarge,
    Timeout,
    DnsError,
    ConnectError,
    TlsError,
    ProtocolError,
    ResponseBodyTooLarge,
    Io,
};

inline constexpr std::size_t kErrorCaseCount = 12;

// One case with its payload: `text` is the reason, the scheme or the I/O error's
// text; `limit` and `actual` the byte counts of the two size cases.
struct PyClientError {
    ErrorCase kind = ErrorCase::MissingHost;
    std::string text;
    std::uint64_t limit = 0;
    std::uint64_t actual = 0;

    // The case's message text, e.g. "invalid URL: empty URL".
    std::string message() const;
};

// Case for case; an I/O error becomes its text.
PyClientError from_core(const corvane::client::ClientError& e);

// Pending CorvaneError(message text of `e`).
py::Raised raise_client_error(const corvane::client::ClientError& e) noexcept;

// The class ClientError with its twelve variant classes attached, created on first
// use (module body). New reference, or empty with an exception set.
py::Ref client_error_class(PyObject* module) noexcept;

}  // namespace corvane::native::client
