#pragma once
// PathPolicy: the two confinement flags as a Python value class.

#include "path/policy.hpp"
#include "py/types.hpp"

namespace corvane::native {

extern py::Class<path::PathPolicy> kPathPolicy;

}  // namespace corvane::native
