#pragma once
// BodySource: the readable body of a planned static answer (nothing, bytes, a whole
// open file or a byte range of one). It owns the open file; dropping it closes it.

#include "static_files/body.hpp"
#include "py/types.hpp"

namespace corvane::native {

struct PyBodySource {
    static_files::body::BodySource source;
    // Set while a read runs without the GIL: reads move the file position, so a
    // second read of the same object meanwhile is refused.
    bool reading = false;
};

extern py::Class<PyBodySource> kBodySource;

}  // namespace corvane::native
