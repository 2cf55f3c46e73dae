// Entry point of the extension module corvane._native: builds the module once per
// process and registers every public name, in a fixed order, into the module and
// its __all__.

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "client/config_class.hpp"
#include "client/error_class.hpp"
#include "client/http_client_class.hpp"
#include "client/method_class.hpp"
#include "client/request_class.hpp"
#include "client/response_class.hpp"
#include "exceptions.hpp"
#include "primitives/body_source_class.hpp"
#include "primitives/canonical_request.hpp"
#include "primitives/connection_info_class.hpp"
#include "primitives/etag.hpp"
#include "primitives/functions.hpp"
#include "primitives/header_block_class.hpp"
#include "primitives/method_class.hpp"
#include "primitives/path_policy_class.hpp"
#include "primitives/request_target_class.hpp"
#include "primitives/resolved_classes.hpp"
#include "primitives/response_plan_class.hpp"
#include "primitives/secure_root_class.hpp"
#include "primitives/static_policy_class.hpp"
#include "primitives/version_class.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"
#include "server/request.hpp"
#include "server/request_body.hpp"
#include "server/response.hpp"
#include "server/server_class.hpp"
#include "server/server_body_source.hpp"
#include "server/server_request_error.hpp"
#include "server/server_secure_root.hpp"
#include "server/static_policy_wrapper.hpp"
#include "server/static_responder.hpp"

namespace corvane::native {
namespace {

// m_size 0 rather than -1: on a re-import (after `del sys.modules[...]`) the
// interpreter then calls PyInit__native again instead of copying a saved namespace
// into a fresh module, so we can hand back the one module object.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module after its first successful initialisation; never released.
PyObject* g_module = nullptr;
// The interpreter that first tried to initialise the module; -1 until then.
std::atomic<std::int64_t> g_interpreter{-1};

// How one registered object is obtained: a new reference, or empty with an
// exception set.
using Obtain = py::Ref (*)(PyObject* module);

template <Exc E>
py::Ref exception(PyObject*) {
    return py::Ref::borrow(exception_class(E));
}

// For a py::Class<T>: its type object, created on first use.
template <auto& C>
py::Ref cls(PyObject* module) {
    PyTypeObject* type = C.type(module);
    if (!type) {
        py::raise_from_current(PyExc_RuntimeError,
                               fmt::format("failed to create class {}", C.name()));
        return {};
    }
    return py::Ref::borrow(reinterpret_cast<PyObject*>(type));
}

// For a module function: a function object bound to the module.
template <PyMethodDef& D>
py::Ref function(PyObject* module) {
    return py::function(&D, module);
}

struct Entry {
    const char* name;
    Obtain obtain;
};

// Every public name, in registration order; __all__ lists them in this order.
const Entry kRegistry[] = {
    // Exceptions (names 1-20).
    {"CorvaneError", exception<Exc::CorvaneError>},
    {"PathPolicyError", exception<Exc::PathPolicyError>},
    {"RequestTargetError", exception<Exc::RequestTargetError>},
    {"SecureRootError", exception<Exc::SecureRootError>},
    {"RequestValidationError", exception<Exc::RequestValidationError>},
    {"BodySourceError", exception<Exc::BodySourceError>},
    {"ResponseConstructionError", exception<Exc::ResponseConstructionError>},
    {"LifecycleError", exception<Exc::LifecycleError>},
    {"RequestBodyError", exception<Exc::RequestBodyError>},
    {"RequestBodyRejectedError", exception<Exc::RequestBodyRejectedError>},
    {"RequestBodyTooLargeError", exception<Exc::RequestBodyTooLargeError>},
    {"RequestBodyTimeoutError", exception<Exc::RequestBodyTimeoutError>},
    {"RequestBodyDisconnectedError", exception<Exc::RequestBodyDisconnectedError>},
    {"RequestBodyIncompleteError", exception<Exc::RequestBodyIncompleteError>},
    {"RequestBodyConsumedError", exception<Exc::RequestBodyConsumedError>},
    {"RequestBodyCancelledError", exception<Exc::RequestBodyCancelledError>},
    {"MethodError", exception<Exc::MethodError>},
    {"HttpVersionError", exception<Exc::HttpVersionError>},
    {"HeaderError", exception<Exc::HeaderError>},
    {"DuplicateHeaderError", exception<Exc::DuplicateHeaderError>},
    // Primitives API classes (21-34), e.g. {"PathPolicy", cls<kPathPolicy>},
    // then its functions (35-40), e.g. {"validate_method", function<kValidateMethodDef>}.
    {"PathPolicy", cls<kPathPolicy>},
    {"StaticPolicy", cls<kStaticPolicy>},
    {"RequestTarget", cls<kRequestTarget>},
    {"SecureRoot", cls<kSecureRoot>},
    {"ResolvedResource", cls<kResolvedResource>},
    {"ResolvedFile", cls<kResolvedFile>},
    {"ResolvedDirectory", cls<kResolvedDirectory>},
    {"ResponsePlan", cls<kResponsePlan>},
    {"BodySource", cls<kBodySource>},
    {"Method", cls<kMethod>},
    {"HttpVersion", cls<kHttpVersion>},
    {"HeaderBlock", cls<kHeaderBlock>},
    {"ConnectionInfo", cls<kConnectionInfo>},
    {"CanonicalRequest", cls<kCanonicalRequest>},
    {"validate_method", function<kValidateMethodDef>},
    {"validate_request_body", function<kValidateRequestBodyDef>},
    {"validate_request_target", function<kValidateRequestTargetDef>},
    {"generate_etag", function<kGenerateEtagDef>},
    {"parse_method", function<kParseMethodDef>},
    {"parse_http_version", function<kParseHttpVersionDef>},
    // Server API classes (41-50), then the client's (51-56).
    {"RequestBody", cls<kRequestBody>},
    {"BodyChunkIterator", cls<kBodyChunkIterator>},
    {"Request", cls<kRequest>},
    {"Response", cls<kResponse>},
    {"StaticResponder", cls<kStaticResponder>},
    {"StaticPolicyWrapper", cls<kStaticPolicyWrapper>},
    {"ServerSecureRoot", cls<kServerSecureRoot>},
    {"ServerBodySource", cls<kServerBodySource>},
    {"ServerRequestError", server_request_error_class},
    {"Server", cls<kServer>},
    // Client classes (51-56).
    {"ClientError", client::client_error_class},
    {"ClientMethod", client::client_method_class},
    {"ClientConfig", cls<client::kClientConfig>},
    {"ClientRequest", cls<client::kClientRequest>},
    {"ClientResponse", cls<client::kClientResponse>},
    {"HttpClient", cls<client::kHttpClient>},
};

// Appends `name` to __all__ (made on first use), then sets the attribute.
py::Result<void> register_name(PyObject* module, const char* name, PyObject* obj) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    py::Ref fresh;
    if (!all) {
        fresh = py::Ref::steal(PyList_New(0));
        if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return py::fail();
        all = fresh.get();
    }
    py::Ref text = py::Ref::steal(PyUnicode_FromString(name));
    if (!text || !PyList_Check(all) || PyList_Append(all, text.get()) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__all__ is not a list");
        return err(py::raise_from_current(
            PyExc_SystemError, fmt::format("could not append __name__ to __all__: {}", name)));
    }
    if (PyModule_AddObjectRef(module, name, obj) < 0) return py::fail();
    return {};
}

// Registers every entry in order; stops at the first failure.
py::Result<void> module_body(PyObject* module) {
    for (const Entry& e : kRegistry) {
        py::Ref obj = e.obtain(module);
        if (!obj) return py::fail();
        if (!register_name(module, e.name, obj.get())) return py::fail();
    }
    return {};
}

PyObject* init() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    std::int64_t first = -1;
    if (!g_interpreter.compare_exchange_strong(first, id) && first != id) {
        py::Ref name = py::Ref::steal(PyUnicode_FromString("corvane._native"));
        py::Ref msg = py::Ref::steal(PyUnicode_FromString(
            "corvane._native does not support sub-interpreters: it can only be imported "
            "by the interpreter that first imported it"));
        if (name && msg) PyErr_SetImportError(msg.get(), name.get(), nullptr);
        return nullptr;
    }
    if (g_module) return py::Ref::borrow(g_module).release();

    py::Ref module = py::Ref::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    if (!module_body(module.get())) return nullptr;
    // Stops live servers while the interpreter still works.
    if (!py::install_exit_callback()) return nullptr;
    g_module = py::Ref(module).release();
    return module.release();
}

}  // namespace
}  // namespace corvane::native

extern "C" PyMODINIT_FUNC PyInit__native() {
    return corvane::py::guard([] { return corvane::native::init(); });
}
