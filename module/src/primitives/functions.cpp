#include "primitives/functions.hpp"

#include "exceptions.hpp"
#include "http/http.hpp"
#include "primitives/method_class.hpp"
#include "primitives/version_class.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"

namespace corvane::native {

namespace {

constexpr py::Param kMethodParam[] = {{"method", py::required}};
constexpr py::Signature kValidateMethod{"validate_method", kMethodParam};

PyObject* validate_method_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    py::Args a;
    if (!kValidateMethod.parse(args, nargs, kwnames, a)) return nullptr;
    auto method = a.str(0);
    if (!method) return nullptr;
    auto checked = parse_method(*method);
    if (!checked) return nullptr;
    return py::str(*checked == StaticMethod::Get ? "GET" : "HEAD").release();
}

constexpr py::Param kBodyParams[] = {
    {"content_length"}, {"transfer_encoding"}, {"max_body_bytes"}};
constexpr py::Signature kValidateRequestBody{"validate_request_body", kBodyParams};

PyObject* validate_request_body_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    py::Args a;
    if (!kValidateRequestBody.parse(args, nargs, kwnames, a)) return nullptr;
    auto content_length = a.str_or_none(0);
    if (!content_length) return nullptr;
    auto transfer_encoding = a.str_or_none(1);
    if (!transfer_encoding) return nullptr;
    auto max_body_bytes = a.u64_or(2, 0);
    if (!max_body_bytes) return nullptr;
    auto checked = http::validate_request_body(*content_length, *transfer_encoding,
                                                           *max_body_bytes);
    if (!checked) {
        return raise(Exc::RequestValidationError, http::message(checked.error()),
                     "body_validation_error");
    }
    return py::none().release();
}

constexpr py::Param kTargetParam[] = {{"target", py::required}};
constexpr py::Signature kValidateRequestTarget{"validate_request_target", kTargetParam};

PyObject* validate_request_target_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    py::Args a;
    if (!kValidateRequestTarget.parse(args, nargs, kwnames, a)) return nullptr;
    auto target = a.str(0);
    if (!target) return nullptr;
    auto checked = http::validate_request_target(*target);
    if (!checked) {
        return raise(Exc::RequestValidationError, http::message(checked.error()),
                     "invalid_request_target");
    }
    return py::none().release();
}

constexpr py::Param kValueParam[] = {{"value", py::required}};
constexpr py::Signature kParseMethod{"parse_method", kValueParam};
constexpr py::Signature kParseHttpVersion{"parse_http_version", kValueParam};

PyObject* parse_method_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    py::Args a;
    if (!kParseMethod.parse(args, nargs, kwnames, a)) return nullptr;
    auto value = a.str(0);
    if (!value) return nullptr;
    return new_method(kMethod.get(), *value);
}

PyObject* parse_http_version_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept {
    py::Args a;
    if (!kParseHttpVersion.parse(args, nargs, kwnames, a)) return nullptr;
    auto value = a.str(0);
    if (!value) return nullptr;
    return new_http_version(kHttpVersion.get(), *value);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

PyMethodDef kValidateMethodDef = {"validate_method", py::cfunc(validate_method_fn), kFast,
                                  "validate_method(method)\n--\n\n"};
PyMethodDef kValidateRequestBodyDef = {
    "validate_request_body", py::cfunc(validate_request_body_fn), kFast,
    "validate_request_body(content_length=None, transfer_encoding=None, max_body_bytes=0)"
    "\n--\n\n"};
PyMethodDef kValidateRequestTargetDef = {"validate_request_target",
                                         py::cfunc(validate_request_target_fn), kFast,
                                         "validate_request_target(target)\n--\n\n"};
PyMethodDef kParseMethodDef = {"parse_method", py::cfunc(parse_method_fn), kFast,
                               "parse_method(value)\n--\n\n"};
PyMethodDef kParseHttpVersionDef = {"parse_http_version", py::cfunc(parse_http_version_fn),
                                    kFast, "parse_http_version(value)\n--\n\n"};

}  // namespace corvane::native
