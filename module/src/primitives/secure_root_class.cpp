/*
 * Lets Python open a root directory and resolve request paths beneath it. Each call converts its
 * arguments while holding the GIL, does the path and file-system work without it, and builds the
 * result object or exception once the GIL is back. One resolving method takes an already parsed
 * target and the other parses raw text first; both pass their outcome through wrap_resolved()
 * together with the root.
 */
#include "primitives/secure_root_class.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "primitives/path_policy_class.hpp"
#include "primitives/request_target_class.hpp"
#include "primitives/resolved_classes.hpp"
#include "primitives/static_policy_class.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/quote.hpp"

namespace corvane::native {

namespace sr = static_files::secure_root;

namespace {

// A str, or an os.PathLike whose path is a str, as the bytes the system sees
// (the file-system encoding, so names that are not UTF-8 round-trip).
py::Result<std::string> fs_path_arg(PyObject* o, py::ArgName where) {
    py::Ref path;
    if (PyUnicode_Check(o)) {
        path = py::Ref::borrow(o);
    } else {
        // Looked up on the type, as the interpreter does for special methods, so an `__fspath__`
        // set on a single instance does not count. A bytes object has none and is refused here.
        py::Ref fspath = py::Ref::steal(PyObject_GetAttrString(
            reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__"));
        if (!fspath) {
            // The lookup's own error is dropped so that the caller sees the argument error
            // instead.
            PyErr_Clear();
            return err(py::bad_argument(where, "str or os.PathLike", o));
        }
        // PyOS_FSPath also accepts an `__fspath__` that returns bytes, which is why the result's
        // type is checked again below.
        path = py::Ref::steal(PyOS_FSPath(o));
        if (!path) return py::fail();
        if (!PyUnicode_Check(path.get()))
            return err(py::bad_argument(where, "a path of type str", path.get()));
    }
    py::Ref encoded = py::Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return py::fail();
    // Copied with its length, so the string outlives `encoded` and an embedded null byte does not
    // cut it short.
    return std::string(PyBytes_AS_STRING(encoded.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

constexpr py::Param kNewParams[] = {{"path", py::required}, {"policy"}};
constexpr py::Signature kNew{"SecureRoot", kNewParams};

PyObject* secure_root_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kNew.parse(args, kwargs, a)) return nullptr;
        auto path = fs_path_arg(a.get(0), a.where(0));
        if (!path) return nullptr;
        // Two layers: a failed result means an exception is pending, while a null pointer inside a
        // good result means omitted or None.
        auto policy_obj = a.instance_or_none(1, kStaticPolicy.get());
        if (!policy_obj) return nullptr;
        // A local copy, so the work without the GIL below does not read the Python object. Without
        // a policy argument a default StaticPolicy applies.
        const fs::StaticPolicy policy =
            *policy_obj ? kStaticPolicy.unwrap(*policy_obj) : fs::StaticPolicy{};
        // Declared outside the block and filled inside it: the outcome must outlive the
        // AllowThreads scope, since turning it into an object or exception needs the GIL again.
        std::optional<Result<sr::SecureRoot, IoError>> root;
        {
            py::AllowThreads nogil;
            root.emplace(sr::SecureRoot::create(std::filesystem::path(*path), policy));
        }
        if (!*root) return io_err_to_pyerr(std::move(*root).error());
        return kSecureRoot.make(type, std::move(**root)).release();
    });
}

// Wraps the root's policy on each read, so compare the flags and not the identity of two results.
PyObject* get_policy(PyObject* self, void*) noexcept {
    return kStaticPolicy.wrap(kSecureRoot.unwrap(self).policy()).release();
}

constexpr py::Param kResolveParams[] = {{"target", py::required}};
constexpr py::Signature kResolve{"resolve", kResolveParams};

// A missing or denied path is no exception here: root.resolve() returns it as one of the
// resource's alternatives, and the caller inspects the object.
PyObject* resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kResolve.parse(args, nargs, kwnames, a)) return nullptr;
        auto target = a.instance(0, kRequestTarget.get());
        if (!target) return nullptr;
        const sr::SecureRoot& root = kSecureRoot.unwrap(self);
        // Both objects are immutable and kept alive by this call.
        const path::ConfinedPath& confined = kRequestTarget.unwrap(*target);
        std::optional<sr::ResolvedResource> resolved;
        {
            py::AllowThreads nogil;
            resolved.emplace(root.resolve(confined));
        }
        // The root goes along because a directory result stores it for later child lookups.
        return wrap_resolved(std::move(*resolved), root).release();
    });
}

constexpr py::Param kResolvePathParams[] = {{"raw_path", py::required}, {"path_policy"}};
constexpr py::Signature kResolvePath{"resolve_path", kResolvePathParams};

// Raises only when the raw path is rejected while parsing; a path that parses but is missing or
// denied comes back as a value, as in resolve().
PyObject* resolve_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kResolvePath.parse(args, nargs, kwnames, a)) return nullptr;
        // The view can be read without the GIL because the caller holds the str argument for the
        // whole call.
        auto raw = a.str(0);
        if (!raw) return nullptr;
        auto policy_obj = a.instance_or_none(1, kPathPolicy.get());
        if (!policy_obj) return nullptr;
        const sr::SecureRoot& root = kSecureRoot.unwrap(self);
        // An empty optional selects the root's own parsing rules, which differ from those of a
        // default PathPolicy passed explicitly.
        std::optional<path::PathPolicy> path_policy;
        if (*policy_obj) path_policy = kPathPolicy.unwrap(*policy_obj);
        // The optional only delays construction and the Result tells rejection from outcome, hence
        // the double dereference at the end.
        std::optional<Result<sr::ResolvedResource, path::PathRejection>> resolved;
        {
            py::AllowThreads nogil;
            if (!path_policy) {
                // The root's own parse: its dotfile rule, backslashes refused.
                resolved.emplace(root.resolve_uri(*raw));
            } else if (auto confined = path::ConfinedPath::parse(*raw, *path_policy)) {
                // Exactly the given flags; the root's dotfile rule still holds while
                // resolving.
                resolved.emplace(root.resolve(*confined));
            } else {
                // `confined` from the condition above is still in scope in this branch and holds
                // the parse error.
                resolved.emplace(err(confined.error()));
            }
        }
        if (!*resolved) return path_rejection_to_pyerr(resolved->error());
        return wrap_resolved(std::move(**resolved), root).release();
    });
}

PyObject* secure_root_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        return py::str(fmt::format("SecureRoot({})",
                                   py::quoted(kSecureRoot.unwrap(self).root().root_path().native())))
            .release();
    });
}

// CPython takes the text before the "--" line as the signature shown by inspect. It is text only,
// so it has to be kept in step with the parameter tables by hand.
PyMethodDef kMethods[] = {
    {"resolve", py::cfunc(resolve), METH_FASTCALL | METH_KEYWORDS,
     "resolve($self, target)\n--\n\n"},
    {"resolve_path", py::cfunc(resolve_path), METH_FASTCALL | METH_KEYWORDS,
     "resolve_path($self, raw_path, path_policy=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"policy", get_policy, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&secure_root_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&secure_root_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PySecureRoot> kSecureRoot{
    {"builtins.SecureRoot", "SecureRoot(path, policy=None)\n--\n\n", kSlots}};

}  // namespace corvane::native
