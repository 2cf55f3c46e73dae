#pragma once
// SecureRoot: a pinned root directory and its static policy, resolving request
// paths beneath it into ResolvedResource objects.

#include "primitives/secure_root.hpp"
#include "py/types.hpp"

namespace corvane::native {

extern py::Class<primitives::secure_root::SecureRoot> kSecureRoot;

}  // namespace corvane::native
