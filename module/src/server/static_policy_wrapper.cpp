#include "server/static_policy_wrapper.hpp"

#include "py/args.hpp"
#include "py/errors.hpp"

namespace corvane::native {

py::Result<fs::StaticPolicy> static_policy_arg(PyObject* o, py::ArgName where) noexcept {
    if (o == nullptr || o == Py_None) return fs::StaticPolicy{};
    auto obj = py::to_instance(o, kStaticPolicyWrapper.get(), where);
    if (!obj) return py::fail();
    return kStaticPolicyWrapper.unwrap(*obj).policy;
}

namespace {

constexpr py::Param kParams[] = {{"directory_listing"}, {"follow_symlinks"}, {"allow_dotfiles"}};
constexpr py::Signature kNew{"StaticPolicyWrapper", kParams};

PyObject* wrapper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kNew.parse(args, kwargs, a)) return nullptr;
        fs::StaticPolicy policy;
        bool* fields[] = {&policy.directory_listing, &policy.follow_symlinks,
                          &policy.allow_dotfiles};
        for (std::size_t i = 0; i < 3; ++i) {
            auto v = a.boolean_or(i, false);
            if (!v) return nullptr;
            *fields[i] = *v;
        }
        return kStaticPolicyWrapper.make(type, PyStaticPolicyWrapper{policy}).release();
    });
}

template <bool fs::StaticPolicy::*Field>
PyObject* get_flag(PyObject* self, void*) noexcept {
    return py::boolean(kStaticPolicyWrapper.unwrap(self).policy.*Field).release();
}

PyGetSetDef kGetSet[] = {
    {"directory_listing", get_flag<&fs::StaticPolicy::directory_listing>, nullptr, nullptr,
     nullptr},
    {"follow_symlinks", get_flag<&fs::StaticPolicy::follow_symlinks>, nullptr, nullptr, nullptr},
    {"allow_dotfiles", get_flag<&fs::StaticPolicy::allow_dotfiles>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&wrapper_new)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

}  // namespace

py::Class<PyStaticPolicyWrapper> kStaticPolicyWrapper{
    {"builtins.StaticPolicyWrapper",
     "StaticPolicyWrapper(directory_listing=False, follow_symlinks=False, "
     "allow_dotfiles=False)\n--\n\n",
     kSlots}};

}  // namespace corvane::native
