#pragma once
// The one place that includes the interpreter's headers, so every file of the module
// sees them with the same settings.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "util/result.hpp"

namespace corvane::py {

// "A Python exception is set": the error side of every fallible call of this layer.
// It converts to the null PyObject* that the C API expects, so a binding function
// can `return raise(...)`; in a Result it travels as `err(raise(...))` or
// `fail()`. (In a Result<PyObject*>, a bare `return raise(...)` would convert to a
// null *value*: always wrap it in err().)
struct Raised {
    constexpr operator PyObject*() const noexcept { return nullptr; }
};

template <class T>
using Result = corvane::Result<T, Raised>;

// The error side of a Result<T, Raised>, for `return py::fail();`.
inline Unexpected<Raised> fail() noexcept { return Unexpected<Raised>(Raised{}); }

}  // namespace corvane::py
