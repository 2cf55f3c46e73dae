/*
 * Wraps the HTTP parsing and validation rules as Python module functions. Four of them take a
 * single string and share a wrapper that parses the call and hands over the text; the request body
 * check has three optional arguments and parses them itself. The two checks on target and body
 * return None on success, validate_method returns the method's name, and the parse functions
 * return objects.
 */
#include "primitives/functions.hpp"

#include "exceptions.hpp"
#include "http/http.hpp"
#include "primitives/method_class.hpp"
#include "primitives/version_class.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/types.hpp"

namespace corvane::native {

namespace {

// None when a check passed; otherwise RequestValidationError with its text and `code`.
template <class E>
PyObject* none_or_validation_error(const Result<void, E>& checked, std::string_view code) {
    if (!checked) return raise(Exc::RequestValidationError, http::message(checked.error()), code);
    return py::none().release();
}

// Accepts only what parse_method maps to a StaticMethod, and returns the name for that value
// instead of echoing the input. On failure the exception comes from parse_method, not from
// none_or_validation_error.
PyObject* validate_method(std::string_view method) noexcept {
    auto checked = parse_method(method);
    if (!checked) return nullptr;
    return py::str(*checked == StaticMethod::Get ? "GET" : "HEAD").release();
}

PyObject* validate_request_target(std::string_view target) noexcept {
    return py::guard([&] {
        return none_or_validation_error(http::validate_request_target(target),
                                        "invalid_request_target");
    });
}

// Hands the text to new_method with the type registered as Method; parse_http_version_value does
// the same for HttpVersion.
PyObject* parse_method_value(std::string_view value) noexcept {
    return new_method(kMethod.get(), value);
}

PyObject* parse_http_version_value(std::string_view value) noexcept {
    return new_http_version(kHttpVersion.get(), value);
}

// The parameter names are part of the Python interface, since callers may pass them by keyword:
// the validate functions use method and target, the parse functions use value.
constexpr py::Param kMethodParam[] = {{"method", py::required}};
constexpr py::Param kTargetParam[] = {{"target", py::required}};
constexpr py::Param kValueParam[] = {{"value", py::required}};
constexpr py::Signature kValidateMethod{"validate_method", kMethodParam};
constexpr py::Signature kValidateRequestTarget{"validate_request_target", kTargetParam};
constexpr py::Signature kParseMethod{"parse_method", kValueParam};
constexpr py::Signature kParseHttpVersion{"parse_http_version", kValueParam};

// None of these is required, so a call with no arguments is valid and checks two absent headers
// with a limit of 0.
constexpr py::Param kBodyParams[] = {
    {"content_length"}, {"transfer_encoding"}, {"max_body_bytes"}};
constexpr py::Signature kValidateRequestBody{"validate_request_body", kBodyParams};

PyObject* validate_request_body_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    py::Args a;
    if (!kValidateRequestBody.parse(args, nargs, kwnames, a)) return nullptr;
    // An empty outer result means a failed conversion; an absent header is a valid result holding
    // an empty optional, and goes on to the check as such.
    auto content_length = a.str_or_none(0);
    if (!content_length) return nullptr;
    auto transfer_encoding = a.str_or_none(1);
    if (!transfer_encoding) return nullptr;
    auto max_body_bytes = a.u64_or(2, 0);
    if (!max_body_bytes) return nullptr;
    return py::guard([&] {
        return none_or_validation_error(
            http::validate_request_body(*content_length, *transfer_encoding, *max_body_bytes),
            "body_validation_error");
    });
}

// These flags fix the C signature Python calls: an argument array, a count and a tuple of keyword
// names. A function with another signature must not be registered with them.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// These definitions need static storage because a Python function object keeps a pointer to its
// PyMethodDef and does not copy it. They stay outside the anonymous namespace so that the module's
// registry can refer to them.
PyMethodDef kValidateMethodDef = {
    "validate_method",
    py::cfunc(py::unary_fn<kValidateMethod, py::first_str, validate_method>), kFast,
    "validate_method(method)\n--\n\n"};
PyMethodDef kValidateRequestBodyDef = {
    "validate_request_body", py::cfunc(validate_request_body_fn), kFast,
    "validate_request_body(content_length=None, transfer_encoding=None, max_body_bytes=0)"
    "\n--\n\n"};
PyMethodDef kValidateRequestTargetDef = {
    "validate_request_target",
    py::cfunc(py::unary_fn<kValidateRequestTarget, py::first_str, validate_request_target>),
    kFast, "validate_request_target(target)\n--\n\n"};
PyMethodDef kParseMethodDef = {
    "parse_method", py::cfunc(py::unary_fn<kParseMethod, py::first_str, parse_method_value>),
    kFast, "parse_method(value)\n--\n\n"};
PyMethodDef kParseHttpVersionDef = {
    "parse_http_version",
    py::cfunc(py::unary_fn<kParseHttpVersion, py::first_str, parse_http_version_value>), kFast,
    "parse_http_version(value)\n--\n\n"};

}  // namespace corvane::native
