#pragma once
// StaticPolicy: the three static-serving flags as a Python value class.

#include "fs/fs.hpp"
#include "py/args.hpp"
#include "py/python.hpp"
#include "py/types.hpp"

namespace corvane::native {

using PyStaticPolicy = fs::StaticPolicy;

extern py::Class<PyStaticPolicy> kStaticPolicy;

// What StaticPolicy and the server API's StaticPolicyWrapper share: both hold an
// fs::StaticPolicy, take its three flags in their constructor (by position or keyword,
// each False when omitted) and read them back as attributes.
namespace static_policy {

inline constexpr py::Param kFlagParams[] = {
    {"directory_listing"}, {"follow_symlinks"}, {"allow_dotfiles"}};

// tp_new of such a class: parses the flags under `sig` (named after the class).
PyObject* new_policy(const py::Signature& sig, PyTypeObject* type, PyObject* args,
                     PyObject* kwargs) noexcept;

// Py_tp_getset of such a class.
extern PyGetSetDef kFlagGetSet[];

}  // namespace static_policy

}  // namespace corvane::native
