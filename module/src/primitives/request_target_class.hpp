#pragma once
// RequestTarget: a request path that has been percent-decoded and confined, as a
// Python class.

#include "path/confined_path.hpp"
#include "py/types.hpp"

namespace corvane::native {

// The confined path itself: its decoded path and components serve the getters.
using PyRequestTarget = path::ConfinedPath;

extern py::Class<PyRequestTarget> kRequestTarget;

}  // namespace corvane::native
