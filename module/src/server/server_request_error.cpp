/*
 * Carries the reasons a static-file request is refused over to Python, either as a pending
 * ValueError or as classes that scripts can build and match. The base and its four variant types
 * all wrap the same C++ ServerRequestError; a variant's constructor decides which alternative it
 * holds, and the getters test that alternative before reading it. The slot and class tables are
 * plain static data, and server_request_error_class turns them into types for a module, base first
 * because the variants derive from it.
 */
#include "server/server_request_error.hpp"

#include <utility>

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"

namespace corvane::native {

std::string ServerRequestError::message() const {
    struct Visitor {
        std::string operator()(const MethodNotAllowed& v) const {
            return fmt::format("Method not allowed; use {}", v.allowed);
        }
        std::string operator()(const TargetInvalid& v) const {
            return fmt::format("Invalid request target: {}", v.reason);
        }
        std::string operator()(const PathRejected& v) const {
            return fmt::format("Path rejected: {}", v.reason);
        }
        std::string operator()(const BodyNotAllowed&) const { return "Request body not allowed"; }
    };
    // The visitor has no catch-all overload, so an alternative added to Variant does not compile
    // until it gets a text here.
    return std::visit(Visitor{}, value_);
}

py::Raised ServerRequestError::into_py_err(ServerRequestError value) noexcept {
    // Building the message allocates and may throw, which must not leave a noexcept function, so
    // it runs inside the guard.
    return py::guard([&] { return py::value_error(value.message()); });
}

namespace {

using E = ServerRequestError;

PyType_Slot kBaseSlots[] = {{0, nullptr}};

// --- MethodNotAllowed ---------------------------------------------------------------

constexpr py::Param kAllowedParams[] = {{"allowed", py::required}};
constexpr py::Signature kMethodNotAllowedNew{"ServerRequestError_MethodNotAllowed",
                                             kAllowedParams};

constexpr py::Param kReasonParams[] = {{"reason", py::required}};
constexpr py::Signature kTargetInvalidNew{"ServerRequestError_TargetInvalid", kReasonParams};
constexpr py::Signature kPathRejectedNew{"ServerRequestError_PathRejected", kReasonParams};
constexpr py::Signature kBodyNotAllowedNew{"ServerRequestError_BodyNotAllowed"};

// Sig is a template parameter because tp_new is a bare function pointer with no room for extra
// data: each variant gets its own instantiation. V picks the alternative stored. For example,
// TargetInvalid("bad escape") holds that reason, and message() then gives "Invalid request target:
// bad escape".
template <const py::Signature& Sig, class V>
PyObject* variant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!Sig.parse(args, kwargs, a)) return nullptr;
        // BodyNotAllowed has no string member, so the other branch would not compile for it; `if
        // constexpr` discards that branch.
        if constexpr (std::is_same_v<V, E::BodyNotAllowed>) {
            return py::Class<E>::make(type, E(E::BodyNotAllowed{})).release();
        } else {
            auto text = a.str(0);
            if (!text) return nullptr;
            return py::Class<E>::make(type, E(V{std::string(*text)})).release();
        }
    });
}

PyObject* get_allowed(PyObject* self, void*) noexcept {
    const auto& v = py::Class<E>::unwrap(self).value();
    // get_if rather than std::get: a mismatch becomes an AttributeError, where std::get would
    // throw out of a noexcept function and end the process.
    if (const auto* m = std::get_if<E::MethodNotAllowed>(&v)) return py::str(m->allowed).release();
    PyErr_SetString(PyExc_AttributeError, "allowed");
    return nullptr;
}

// Shared by TargetInvalid and PathRejected through kReasonGetSet, hence the two tests.
PyObject* get_reason(PyObject* self, void*) noexcept {
    const auto& v = py::Class<E>::unwrap(self).value();
    if (const auto* t = std::get_if<E::TargetInvalid>(&v)) return py::str(t->reason).release();
    if (const auto* p = std::get_if<E::PathRejected>(&v)) return py::str(p->reason).release();
    PyErr_SetString(PyExc_AttributeError, "reason");
    return nullptr;
}

PyGetSetDef kAllowedGetSet[] = {
    {"allowed", get_allowed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kReasonGetSet[] = {
    {"reason", get_reason, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// BodyNotAllowed also reads as an empty tuple.
Py_ssize_t empty_length(PyObject*) noexcept { return 0; }

// No key succeeds; the key only selects the exception. A string or a slice gives TypeError, -1
// gives OverflowError, and 0 gives IndexError.
PyObject* empty_item(PyObject*, PyObject* key) noexcept {
    if (!PyIndex_Check(key)) {
        return py::guard([&] {
            return py::type_error(fmt::format("tuple indices must be integers, not {}",
                                              py::type_display_name(Py_TYPE(key))));
        });
    }
    // The index as an unsigned size: negative or too large raise OverflowError.
    py::Ref index = py::Ref::steal(PyNumber_Index(key));
    // A key's own __index__ may raise; that exception is passed on unchanged.
    if (!index) return nullptr;
    (void)PyLong_AsSize_t(index.get());
    // The converted number is dropped because no index is in range of an empty tuple; only a
    // conversion error matters, and it must win over the IndexError below.
    if (PyErr_Occurred()) return nullptr;
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
}

PyType_Slot kMethodNotAllowedSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&variant_new<kMethodNotAllowedNew, E::MethodNotAllowed>)},
    {Py_tp_getset, kAllowedGetSet},
    {0, nullptr},
};
PyType_Slot kTargetInvalidSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&variant_new<kTargetInvalidNew, E::TargetInvalid>)},
    {Py_tp_getset, kReasonGetSet},
    {0, nullptr},
};
PyType_Slot kPathRejectedSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&variant_new<kPathRejectedNew, E::PathRejected>)},
    {Py_tp_getset, kReasonGetSet},
    {0, nullptr},
};
// With a length of 0 and no boolean slot, an instance is false in a Python truth test, unlike the
// other variants. Test for it by class or against None.
PyType_Slot kBodyNotAllowedSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&variant_new<kBodyNotAllowedNew, E::BodyNotAllowed>)},
    {Py_mp_length, reinterpret_cast<void*>(&empty_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(&empty_item)},
    {0, nullptr},
};

py::Class<E> kMethodNotAllowed{{"builtins.ServerRequestError_MethodNotAllowed",
                                "ServerRequestError_MethodNotAllowed(allowed)\n--\n\n",
                                kMethodNotAllowedSlots}};
py::Class<E> kTargetInvalid{{"builtins.ServerRequestError_TargetInvalid",
                             "ServerRequestError_TargetInvalid(reason)\n--\n\n",
                             kTargetInvalidSlots}};
py::Class<E> kPathRejected{{"builtins.ServerRequestError_PathRejected",
                            "ServerRequestError_PathRejected(reason)\n--\n\n", kPathRejectedSlots}};
py::Class<E> kBodyNotAllowed{{"builtins.ServerRequestError_BodyNotAllowed",
                              "ServerRequestError_BodyNotAllowed()\n--\n\n", kBodyNotAllowedSlots}};

struct VariantDef {
    const char* attr;
    py::Class<E>* cls;
    const char* match_arg;  // null: no positional field
};

// A new alternative needs a row here to be reachable from Python. match_arg has to equal the name
// of a getter in that class's slots, since a positional pattern reads the attribute of that name.
const VariantDef kVariants[] = {
    {"MethodNotAllowed", &kMethodNotAllowed, "allowed"},
    {"TargetInvalid", &kTargetInvalid, "reason"},
    {"PathRejected", &kPathRejected, "reason"},
    {"BodyNotAllowed", &kBodyNotAllowed, nullptr},
};

}  // namespace

// Without the BASETYPE flag CPython refuses to derive from this type, and the variants could not
// be created.
py::Class<E> kServerRequestError{{"builtins.ServerRequestError", "", kBaseSlots,
                                  Py_TPFLAGS_BASETYPE}};

py::Ref server_request_error_class(PyObject* module) noexcept {
    PyTypeObject* base = kServerRequestError.type(module);
    if (!base) return {};
    PyObject* base_obj = reinterpret_cast<PyObject*>(base);
    for (const VariantDef& v : kVariants) {
        // A one-element tuple lets `case MethodNotAllowed(x)` bind `allowed` to x; the empty tuple
        // leaves BodyNotAllowed without positional patterns.
        py::Ref match_args = v.match_arg ? py::tuple(py::str(v.match_arg))
                                         : py::Ref::steal(PyTuple_New(0));
        if (!py::attach_variant(*v.cls, module, base_obj, v.attr, match_args)) return {};
    }
    return py::Ref::borrow(base_obj);
}

}  // namespace corvane::native
