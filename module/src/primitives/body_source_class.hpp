#pragma once
// BodySource: the readable body of a planned static answer (nothing, bytes, a whole
// open file or a byte range of one). It owns the open file; dropping it closes it.

#include <cstdint>
#include <optional>
#include <utility>

#include "static_files/body.hpp"
#include "py/convert.hpp"
#include "py/python.hpp"
#include "py/types.hpp"

namespace corvane::native {

struct PyBodySource {
    static_files::body::BodySource source;
    // Set while a read runs without the GIL: reads move the file position, so a
    // second read of the same object meanwhile is refused.
    bool reading = false;
};

extern py::Class<PyBodySource> kBodySource;

// What BodySource and ServerBodySource (the server API's own) share: the same
// read_range parameters, reads that come back as bytes, and the same range value.
namespace body_source {

using Range = std::pair<std::uint64_t, std::uint64_t>;

// The arguments of read_range(start, end_inclusive) (vectorcall form).
py::Result<Range> parse_read_range(PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept;

// The bytes a read returned; on failure the exception `raise_error` sets.
PyObject* read_result_bytes(const static_files::body::BodySource::ReadResult& result,
                            py::Raised (*raise_error)(const IoError&)) noexcept;

// `range` as the tuple (start, end_inclusive), or None.
PyObject* range_object(const std::optional<Range>& range) noexcept;

}  // namespace body_source

}  // namespace corvane::native
