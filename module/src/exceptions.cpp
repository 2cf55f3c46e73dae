/*
 * Creates the module's exception classes on demand and raises them. The table kDefs, indexed by
 * Exc, gives each class its name, base and doc text; exception_class() makes a class after its
 * base and keeps it in g_classes. The raise functions fetch their class there and leave an
 * exception pending, so they need the interpreter lock. If the class cannot be made, the error
 * from that attempt is the one left pending.
 */
#include "exceptions.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "py/convert.hpp"
#include "py/errors.hpp"

namespace corvane::native {

namespace {

struct ExcDef {
    const char* qualified_name;
    Exc base;  // CorvaneError's own entry names itself: its base is Exception
    const char* doc;
};

// Rows must stand in the order of Exc, because they are picked by position. A new case needs its
// row at the same place and a higher kExceptionCount; a missing row would be filled with nulls
// without a compile error. Following `base` must lead to CorvaneError, or exception_class() would
// recurse without end.
constexpr std::array<ExcDef, kExceptionCount> kDefs = {{
    {"_native.CorvaneError", Exc::CorvaneError,
     "Base exception for corvane native primitives."},
    {"_native.PathPolicyError", Exc::CorvaneError, "Path validation or confinement error."},
    {"_native.RequestTargetError", Exc::CorvaneError, "Malformed or unsupported request target."},
    {"_native.SecureRootError", Exc::CorvaneError,
     "Secure root initialization or resolution error."},
    {"_native.RequestValidationError", Exc::CorvaneError, "Request validation error."},
    {"_native.BodySourceError", Exc::CorvaneError, "Body source conversion error."},
    {"_native.ResponseConstructionError", Exc::CorvaneError,
     "Response construction or validation error."},
    {"_native.LifecycleError", Exc::CorvaneError,
     "Server lifecycle error (double start, stop before start, etc.)."},
    {"_native.RequestBodyError", Exc::CorvaneError, "Request body consumption error."},
    {"_native.RequestBodyRejectedError", Exc::RequestBodyError, "Request body rejected by policy."},
    {"_native.RequestBodyTooLargeError", Exc::RequestBodyError, "Request body too large."},
    {"_native.RequestBodyTimeoutError", Exc::RequestBodyError, "Request body read timed out."},
    {"_native.RequestBodyDisconnectedError", Exc::RequestBodyError,
     "Client disconnected during body read."},
    {"_native.RequestBodyIncompleteError", Exc::RequestBodyError, "Request body incomplete."},
    {"_native.RequestBodyConsumedError", Exc::RequestBodyError, "Request body already consumed."},
    {"_native.RequestBodyCancelledError", Exc::RequestBodyError,
     "Request body consumption cancelled."},
    {"_native.MethodError", Exc::CorvaneError, "Invalid HTTP method."},
    {"_native.HttpVersionError", Exc::CorvaneError, "Unsupported HTTP version."},
    {"_native.HeaderError", Exc::CorvaneError, "Invalid header name or value."},
    {"_native.DuplicateHeaderError", Exc::CorvaneError,
     "Duplicate header encountered on unique access."},
}};

// Process-wide cells, filled once and never emptied (the module refuses
// sub-interpreters, so one set of classes serves the process).
std::array<PyObject*, kExceptionCount> g_classes{};

// No range check: the value must be one of the enum's cases.
std::size_t index(Exc e) noexcept { return static_cast<std::size_t>(e); }

}  // namespace

const char* exception_name(Exc e) noexcept {
    const char* q = kDefs[index(e)].qualified_name;
    // Skips the module prefix. sizeof counts the closing NUL, hence the minus 1: 9 - 1 = 8
    // characters, so "_native.HeaderError" gives "HeaderError". It relies on the rows all starting
    // with that prefix.
    return q + sizeof("_native.") - 1;
}

PyObject* exception_class(Exc e) noexcept {
    const std::size_t i = index(e);
    if (g_classes[i]) return g_classes[i];
    const ExcDef& def = kDefs[i];
    PyObject* base = PyExc_Exception;
    // Stops the recursion, as CorvaneError's row names itself. A first request for
    // RequestBodyTimeoutError makes CorvaneError, then RequestBodyError, then the class itself;
    // later calls return from the cell.
    if (e != Exc::CorvaneError) {
        base = exception_class(def.base);
        if (!base) return nullptr;
    }
    py::Ref made = py::new_exception_class(def.qualified_name, def.doc, base);
    if (!made) {
        return py::guard([&]() -> PyObject* {
            // The pending error's text is taken before the SystemError takes its place.
            std::string why = py::describe_current();
            return py::raise_from_current(
                PyExc_SystemError, fmt::format("Failed to initialize new exception type. {}", why));
        });
    }
    // Making the class can run Python code; a creation that finished first wins.
    if (!g_classes[i]) g_classes[i] = made.release();
    // The cell owns the reference and the caller only borrows it. If another creation filled the
    // cell first, `made` drops its own class and the stored one is returned, so callers share one
    // class.
    return g_classes[i];
}

py::Raised raise(Exc e, std::string_view message, std::string_view code) noexcept {
    PyObject* cls = exception_class(e);
    // An exception is already pending here, set while making the class, so nothing more is raised.
    if (!cls) return {};
    return py::raise_args(cls, py::tuple(py::str_lossy(message), py::str(code)));
}

py::Raised raise(Exc e, std::string_view message) noexcept {
    PyObject* cls = exception_class(e);
    if (!cls) return {};
    // The message is the sole argument, so handlers that expect a code as the second one need the
    // other overload.
    return py::raise(cls, message);
}

py::Raised raise_duplicate_header(const http::DuplicateHeaderError& e) noexcept {
    return py::guard([&]() -> py::Raised {
        PyObject* cls = exception_class(Exc::DuplicateHeaderError);
        if (!cls) return {};
        // The argument order (message, name, count) is what Python code sees in the exception's
        // args.
        return py::raise_args(cls, py::tuple(py::str_lossy(e.message()), py::str_lossy(e.name),
                                             py::integer(e.count)));
    });
}

py::Raised io_err_to_pyerr(IoError e) noexcept {
    return py::guard([&]() -> py::Raised {
        // Held in a local because raise() takes a view, and the text must last until the exception
        // is built.
        std::string text = e.to_string();
        return raise(Exc::SecureRootError, text, "io_error");
    });
}

Exc path_rejection_class(path::PathRejection r) noexcept {
    using path::PathRejection;
    switch (r) {
        case PathRejection::EmptyPath:
        case PathRejection::UnsupportedUriForm:
        case PathRejection::MalformedPercentEncoding:
        case PathRejection::NulByte:
        case PathRejection::TraversalDenied:
        case PathRejection::SeparatorAmbiguity:
        case PathRejection::DotfileDenied:
            return Exc::PathPolicyError;
        // Catches the rejections not listed above, so a newly added one becomes a
        // RequestTargetError unless it gets its own case here.
        default:
            return Exc::RequestTargetError;
    }
}

py::Raised path_rejection_to_pyerr(path::PathRejection r) noexcept {
    // Class, message and code come from the same rejection, so they cannot disagree.
    return raise(path_rejection_class(r), path::message(r), path::code(r));
}

}  // namespace corvane::native
