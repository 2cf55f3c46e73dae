#pragma once
// RequestTarget: a request path that has been percent-decoded and confined, as a
// Python class.

#include "path/confined_path.hpp"
#include "py/types.hpp"

namespace corvane::native {

extern py::Class<path::ConfinedPath> kRequestTarget;

}  // namespace corvane::native
