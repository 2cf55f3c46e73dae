/*
 * Gives Python a class holding the static-serving flags for the server API, and turns a `policy`
 * argument into a plain fs::StaticPolicy value. Construction and attributes come from the
 * static_policy helpers, so what is set up here is the class name, its signature and the argument
 * check.
 */
#include "server/static_policy_wrapper.hpp"

#include "primitives/static_policy_class.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"

namespace corvane::native {

py::Result<fs::StaticPolicy> static_policy_arg(PyObject* o, py::ArgName where) noexcept {
    // Null and None are answered before the type check, so to_instance only sees a real object.
    if (o == nullptr || o == Py_None) return fs::StaticPolicy{};
    auto obj = py::to_instance(o, kStaticPolicyWrapper.get(), where);
    if (!obj) return py::fail();
    return kStaticPolicyWrapper.unwrap(*obj);
}

namespace {

constexpr py::Signature kNew{"StaticPolicyWrapper", static_policy::kFlagParams};

PyObject* wrapper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return static_policy::new_policy(kNew, type, args, kwargs);
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&wrapper_new)},
    {Py_tp_getset, static_policy::kFlagGetSet},
    {0, nullptr},
};

}  // namespace

py::Class<PyStaticPolicyWrapper> kStaticPolicyWrapper{
    {"builtins.StaticPolicyWrapper",
     "StaticPolicyWrapper(directory_listing=False, follow_symlinks=False, "
     "allow_dotfiles=False)\n--\n\n",
     kSlots}};

}  // namespace corvane::native
