#pragma once
// StaticPolicy: the three static-serving flags as a Python value class.

#include "fs.hpp"
#include "py/types.hpp"

namespace corvane::native {

extern py::Class<fs::StaticPolicy> kStaticPolicy;

}  // namespace corvane::native
