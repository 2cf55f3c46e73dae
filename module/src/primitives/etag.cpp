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

// Reads only the metadata, so a file whose open handle has moved on still works.
PyObject* generate_etag_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kGenerateEtag.parse(args, nargs, kwnames, a)) return nullptr;
        auto file = a.instance(0, kResolvedFile.get());
        if (!file) return nullptr;
        auto etag = static_files::planner::generate_etag(kResolvedFile.unwrap(*file).metadata);
        if (!etag) return py::none().release();
        return py::str(*etag).release();
    });
}

}  // namespace

PyMethodDef kGenerateEtagDef = {"generate_etag", py::cfunc(generate_etag_fn),
                                METH_FASTCALL | METH_KEYWORDS, "generate_etag(file)\n--\n\n"};

}  // namespace corvane::native
