#pragma once
// PathPolicy: the two confinement flags as a Python value class.

#include "path/policy.hpp"
#include "py/types.hpp"

namespace corvane::native {

using PyPathPolicy = path::PathPolicy;

extern py::Class<PyPathPolicy> kPathPolicy;

}  // namespace corvane::native
