#pragma once
// StaticPolicy: the three static-serving flags as a Python value class.

#include "fs/fs.hpp"
#include "py/types.hpp"

namespace corvane::native {

using PyStaticPolicy = fs::StaticPolicy;

extern py::Class<PyStaticPolicy> kStaticPolicy;

}  // namespace corvane::native
