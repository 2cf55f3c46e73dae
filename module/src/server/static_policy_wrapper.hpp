#pragma once
// StaticPolicyWrapper: the three static-serving flags for the server API (the policy
// of Server and ServerSecureRoot). It shares StaticPolicy's constructor and
// attributes but is a class of its own, without StaticPolicy's repr.

#include "fs/fs.hpp"
#include "py/convert.hpp"
#include "py/python.hpp"
#include "py/types.hpp"

namespace corvane::native {

using PyStaticPolicyWrapper = fs::StaticPolicy;

extern py::Class<PyStaticPolicyWrapper> kStaticPolicyWrapper;

// A `policy` argument: null (omitted) or None give all flags off, a
// StaticPolicyWrapper its flags; anything else raises TypeError naming the argument.
py::Result<fs::StaticPolicy> static_policy_arg(PyObject* o, py::ArgName where) noexcept;

}  // namespace corvane::native
