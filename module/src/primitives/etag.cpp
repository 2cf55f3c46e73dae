/*
 * Exposes the planner's entity tag calculation to Python as a one-argument function. The shared
 * unary wrapper parses the call, file_arg checks the argument's type, and generate_etag passes the
 * file's stored metadata to the planner.
 */
#include "primitives/etag.hpp"

#include "static_files/planner.hpp"
#include "primitives/resolved_classes.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"

namespace corvane::native {

namespace {

constexpr py::Param kParams[] = {{"file", py::required}};
constexpr py::Signature kGenerateEtag{"generate_etag", kParams};

// This type check is what makes the unwrap in generate_etag valid, so the two must name the same
// class.
py::Result<PyObject*> file_arg(const py::Args& a) noexcept {
    return a.instance(0, kResolvedFile.get());
}

// Reads only the metadata, so a file whose open handle has moved on still works.
PyObject* generate_etag(PyObject* file) noexcept {
    return py::guard([&]() -> PyObject* {
        auto etag = static_files::planner::generate_etag(kResolvedFile.unwrap(file).metadata);
        // Having no tag is a normal outcome, reported as None and not as an exception.
        if (!etag) return py::none().release();
        return py::str(*etag).release();
    });
}

}  // namespace

PyMethodDef kGenerateEtagDef = {"generate_etag",
                                py::cfunc(py::unary_fn<kGenerateEtag, file_arg, generate_etag>),
                                METH_FASTCALL | METH_KEYWORDS, "generate_etag(file)\n--\n\n"};

}  // namespace corvane::native
