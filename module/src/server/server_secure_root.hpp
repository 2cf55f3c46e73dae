#pragma once
// ServerSecureRoot: a root directory opened and pinned under a static policy, for
// StaticResponder. Immutable; the pinned directory is shared with every responder
// made from it and closed when the last holder goes.

#include "static_files/secure_root.hpp"
#include "py/types.hpp"

namespace corvane::native {

struct PyServerSecureRoot {
    static_files::secure_root::SecureRoot root;
};

extern py::Class<PyServerSecureRoot> kServerSecureRoot;

}  // namespace corvane::native
