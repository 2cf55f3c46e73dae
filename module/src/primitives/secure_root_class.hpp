#pragma once
// SecureRoot: a pinned root directory and its static policy, resolving request
// paths beneath it into ResolvedResource objects.

#include "static_files/secure_root.hpp"
#include "py/types.hpp"

namespace corvane::native {

// The root path shown by the repr is the pinned root's canonical path.
using PySecureRoot = static_files::secure_root::SecureRoot;

extern py::Class<PySecureRoot> kSecureRoot;

}  // namespace corvane::native
