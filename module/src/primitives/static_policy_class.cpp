/*
 * Builds Python objects around an fs::StaticPolicy and reads its flags back. The constructor is
 * handed its signature and type, and the getters unwrap by the stored C++ type, so neither depends
 * on one particular Python class. Flags are set only during construction, as the attribute table
 * has no setters.
 */
#include "primitives/static_policy_class.hpp"

#include <fmt/format.h>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native {

namespace static_policy {

namespace {

// The member pointer is a template argument because a getter must be a plain function pointer;
// each flag gets its own instance.
template <bool fs::StaticPolicy::*Field>
PyObject* get_flag(PyObject* self, void*) noexcept {
    return py::boolean(py::Class<fs::StaticPolicy>::unwrap(self).*Field).release();
}

}  // namespace

PyObject* new_policy(const py::Signature& sig, PyTypeObject* type, PyObject* args,
                     PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!sig.parse(args, kwargs, a)) return nullptr;
        fs::StaticPolicy policy;
        // Index i is both the argument and the field, so this order must match kFlagParams.
        // StaticPolicy(True, allow_dotfiles=True) sets entries 0 and 2 and leaves follow_symlinks
        // False; a swapped pair would set the wrong flag without any error.
        bool* fields[] = {&policy.directory_listing, &policy.follow_symlinks,
                          &policy.allow_dotfiles};
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            // A failed conversion returns before any object exists.
            auto v = a.boolean_or(i, false);
            if (!v) return nullptr;
            *fields[i] = *v;
        }
        return py::Class<fs::StaticPolicy>::make(type, policy).release();
    });
}

PyGetSetDef kFlagGetSet[] = {
    {"directory_listing", get_flag<&fs::StaticPolicy::directory_listing>, nullptr, nullptr,
     nullptr},
    {"follow_symlinks", get_flag<&fs::StaticPolicy::follow_symlinks>, nullptr, nullptr, nullptr},
    {"allow_dotfiles", get_flag<&fs::StaticPolicy::allow_dotfiles>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace static_policy

namespace {

// The name given here is the one argument errors show.
constexpr py::Signature kNew{"StaticPolicy", static_policy::kFlagParams};

PyObject* static_policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return static_policy::new_policy(kNew, type, args, kwargs);
}

// Spells out all three flags by keyword, including those left at False, in the constructor's
// order.
PyObject* static_policy_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        const auto& p = kStaticPolicy.unwrap(self);
        return py::str(fmt::format(
                           "StaticPolicy(directory_listing={}, follow_symlinks={}, "
                           "allow_dotfiles={})",
                           py::flag(p.directory_listing), py::flag(p.follow_symlinks),
                           py::flag(p.allow_dotfiles)))
            .release();
    });
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&static_policy_new)},
    {Py_tp_getset, static_policy::kFlagGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&static_policy_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyStaticPolicy> kStaticPolicy{
    {"builtins.StaticPolicy",
     "StaticPolicy(directory_listing=False, follow_symlinks=False, allow_dotfiles=False)\n--\n\n",
     kSlots}};

}  // namespace corvane::native
