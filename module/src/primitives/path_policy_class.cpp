/*
 * Exposes the two path confinement flags as a Python object: the constructor converts both
 * arguments to bool, and the getters and repr read them back from the wrapped struct, which
 * nothing here changes afterwards.
 */
#include "primitives/path_policy_class.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native {

namespace {

// The order fixes the indexes 0 and 1 that path_policy_new reads, so the two must change together.
constexpr py::Param kParams[] = {{"allow_dotfiles"}, {"reject_backslash"}};
constexpr py::Signature kNew{"PathPolicy", kParams};

PyObject* path_policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    py::Args a;
    if (!kNew.parse(args, kwargs, a)) return nullptr;
    // Each omitted flag takes its stricter value, so PathPolicy() refuses dotfiles and rejects
    // backslashes. The same defaults are written out in the signature text of kPathPolicy and have
    // to agree with it.
    auto allow_dotfiles = a.boolean_or(0, false);
    if (!allow_dotfiles) return nullptr;
    auto reject_backslash = a.boolean_or(1, true);
    if (!reject_backslash) return nullptr;
    return kPathPolicy
        .make(type, path::PathPolicy{.allow_dotfiles = *allow_dotfiles,
                                     .reject_backslash = *reject_backslash})
        .release();
}

PyObject* get_allow_dotfiles(PyObject* self, void*) noexcept {
    return py::boolean(kPathPolicy.unwrap(self).allow_dotfiles).release();
}

PyObject* get_reject_backslash(PyObject* self, void*) noexcept {
    return py::boolean(kPathPolicy.unwrap(self).reject_backslash).release();
}

PyObject* path_policy_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        const auto& p = kPathPolicy.unwrap(self);
        return py::str(fmt::format("PathPolicy(allow_dotfiles={}, reject_backslash={})",
                                   py::flag(p.allow_dotfiles), py::flag(p.reject_backslash)))
            .release();
    });
}

// The null after each getter is the missing setter, so assigning to either attribute from Python
// raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"allow_dotfiles", get_allow_dotfiles, nullptr, nullptr, nullptr},
    {"reject_backslash", get_reject_backslash, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&path_policy_new)},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&path_policy_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyPathPolicy> kPathPolicy{
    {"builtins.PathPolicy", "PathPolicy(allow_dotfiles=False, reject_backslash=True)\n--\n\n",
     kSlots}};

}  // namespace corvane::native
