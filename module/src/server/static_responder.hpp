#pragma once
// StaticResponder: answers one static-file request from a pinned root without a
// running server: a Response with the planned status, headers and body, a short
// plain-text 403 or 404, or a ValueError for a request refused outright.

#include "static_files/secure_root.hpp"
#include "py/types.hpp"

namespace corvane::native {

struct PyStaticResponder {
    static_files::secure_root::SecureRoot root;  // shares the root's pinned directory
};

extern py::Class<PyStaticResponder> kStaticResponder;

}  // namespace corvane::native
