/*
 * Parses a raw request path under a path policy and exposes the accepted result as a Python
 * object. The static parse method is where this code creates such objects: it reads the text and
 * an optional policy, hands both to the core parser, and either wraps the confined path or raises
 * the translated rejection. The getters, str and repr then only read the wrapped value.
 */
#include "primitives/request_target_class.hpp"

#include <fmt/format.h>

#include "exceptions.hpp"
#include "primitives/path_policy_class.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native {

namespace {

constexpr py::Param kParseParams[] = {{"raw", py::required}, {"policy"}};
constexpr py::Signature kParse{"parse", kParseParams};

PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kParse.parse(args, nargs, kwnames, a)) return nullptr;
        auto raw = a.str(0);
        if (!raw) return nullptr;
        // Two levels again: an error result means an exception is pending, while a null pointer
        // inside a good result means that no policy was given.
        auto policy_obj = a.instance_or_none(1, kPathPolicy.get());
        if (!policy_obj) return nullptr;
        // Without a policy the defaults come from the core struct itself, not from the PathPolicy
        // constructor, which states its own; the two must agree for policy=None to act like
        // PathPolicy().
        const path::PathPolicy policy =
            *policy_obj ? kPathPolicy.unwrap(*policy_obj) : path::PathPolicy{};
        auto confined = path::ConfinedPath::parse(*raw, policy);
        if (!confined) return path_rejection_to_pyerr(confined.error());
        return kRequestTarget.wrap(std::move(*confined)).release();
    });
}

PyObject* get_decoded_path(PyObject* self, void*) noexcept {
    return py::str(kRequestTarget.unwrap(self).decoded_path()).release();
}

// Builds a new list on each access, so a caller who changes it does not affect the target.
PyObject* get_components(PyObject* self, void*) noexcept {
    return py::list_of(kRequestTarget.unwrap(self).components(),
                       [](const auto& c) { return py::str(c); })
        .release();
}

PyObject* request_target_str(PyObject* self) noexcept { return get_decoded_path(self, nullptr); }

PyObject* request_target_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        return py::str(fmt::format("RequestTarget({})",
                                   py::quoted(kRequestTarget.unwrap(self).decoded_path())))
            .release();
    });
}

PyMethodDef kMethods[] = {
    {"parse", py::cfunc(parse), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "parse(raw, policy=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"decoded_path", get_decoded_path, nullptr, nullptr, nullptr},
    {"components", get_components, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor slot is set, and the class's doc text is empty to match; parse is the factory.
PyType_Slot kSlots[] = {
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_str, reinterpret_cast<void*>(&request_target_str)},
    {Py_tp_repr, reinterpret_cast<void*>(&request_target_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyRequestTarget> kRequestTarget{{"builtins.RequestTarget", "", kSlots}};

}  // namespace corvane::native
