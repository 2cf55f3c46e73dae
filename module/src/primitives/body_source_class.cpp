/*
 * Gives Python a read-only view of a response body: the bytes through read_all and read_range, and
 * the facts kind, length and range. Both reads go through one helper, which refuses a second read
 * while one is running, releases the GIL for the I/O and turns the outcome into bytes or an
 * exception once the GIL is back. Argument parsing, result conversion and the range tuple sit in
 * the body_source namespace with external linkage, so that another class can share them.
 */
#include "primitives/body_source_class.hpp"

#include <fmt/format.h>

#include "exceptions.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"

namespace corvane::native {

namespace body = static_files::body;

namespace {

// Marks the source busy for one read; the mark is cleared however the read ends.
class ReadBorrow {
public:
    // Construct and destroy this only with the GIL held, since the flag is a plain bool that other
    // threads test under the GIL.
    explicit ReadBorrow(PyBodySource& v) noexcept : v_(v) { v_.reading = true; }
    ~ReadBorrow() { v_.reading = false; }
    ReadBorrow(const ReadBorrow&) = delete;
    ReadBorrow& operator=(const ReadBorrow&) = delete;

private:
    PyBodySource& v_;
};

py::Raised raise_body_source_error(const IoError& e) {
    return raise(Exc::BodySourceError, e.to_string(), "body_source_error");
}

// Runs `read` on the source without the GIL, so `read` must not touch Python objects; the callers
// pass lambdas that use only the C++ source and plain numbers.
template <class Read>
PyObject* read_with(PyObject* self, Read&& read) {
    PyBodySource& v = kBodySource.unwrap(self);
    // The test here and the mark set by ReadBorrow both happen before the GIL is released, so two
    // threads cannot both get past this point.
    if (v.reading) return py::runtime_error("BodySource is being read by another thread");
    // Declared outside the block, and optional so it can start empty: the result is filled without
    // the GIL but must outlive the block to be converted with it.
    std::optional<body::BodySource::ReadResult> result;
    {
        // The order of these two locals matters: destructors run in reverse, so the GIL is taken
        // back before the busy mark is cleared, even if the read throws.
        ReadBorrow borrow(v);
        py::AllowThreads nogil;
        result.emplace(read(v.source));
    }
    return body_source::read_result_bytes(*result, raise_body_source_error);
}

PyObject* read_all(PyObject* self, PyObject*) noexcept {
    return py::guard([&] { return read_with(self, [](body::BodySource& s) { return s.read_all(); }); });
}

PyObject* read_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        // Parsed before read_with releases the GIL, because parsing works on Python objects.
        auto range = body_source::parse_read_range(args, nargs, kwnames);
        if (!range) return nullptr;
        return read_with(self, [&](body::BodySource& s) {
            return s.read_range(range->first, range->second);
        });
    });
}

PyObject* get_kind(PyObject* self, void*) noexcept {
    return py::str(body::snake_name(kBodySource.unwrap(self).source.kind())).release();
}

PyObject* get_length(PyObject* self, void*) noexcept {
    return py::integer(kBodySource.unwrap(self).source.length()).release();
}

PyObject* get_range(PyObject* self, void*) noexcept {
    return body_source::range_object(kBodySource.unwrap(self).source.range());
}

// A ranged body shows its inclusive bounds instead of its length: bounds 0 and 99 print as
// range=(0..=99). The kind is printed in its own fmt form here, not through snake_name as in the
// getter.
PyObject* body_source_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        const auto& s = kBodySource.unwrap(self).source;
        if (auto range = s.range())
            return py::str(fmt::format("BodySource(kind={}, range=({}..={}))", s.kind(),
                                       range->first, range->second))
                .release();
        return py::str(fmt::format("BodySource(kind={}, length={})", s.kind(), s.length()))
            .release();
    });
}

PyMethodDef kMethods[] = {
    {"read_all", read_all, METH_NOARGS, "read_all($self)\n--\n\n"},
    {"read_range", py::cfunc(read_range), METH_FASTCALL | METH_KEYWORDS,
     "read_range($self, start, end_inclusive)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {"length", get_length, nullptr, nullptr, nullptr},
    {"range", get_range, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&body_source_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyBodySource> kBodySource{{"builtins.BodySource", "", kSlots}};

namespace body_source {

namespace {

constexpr py::Param kRangeParams[] = {{"start", py::required}, {"end_inclusive", py::required}};
constexpr py::Signature kReadRange{"read_range", kRangeParams};

}  // namespace

// Converts the two bounds but does not compare them, so start=5 with end_inclusive=2 parses and is
// left to the read itself to judge. The end is inclusive: 0 and 99 name 100 bytes.
py::Result<Range> parse_read_range(PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    py::Args a;
    if (!kReadRange.parse(args, nargs, kwnames, a)) return py::fail();
    auto start = a.u64(0);
    if (!start) return py::fail();
    auto end = a.u64(1);
    if (!end) return py::fail();
    return Range{*start, *end};
}

// Needs the GIL. The caller supplies `raise_error`, so classes sharing this conversion can each
// raise their own exception type.
PyObject* read_result_bytes(const body::BodySource::ReadResult& result,
                            py::Raised (*raise_error)(const IoError&)) noexcept {
    return py::guard([&]() -> PyObject* {
        if (!result) return raise_error(result.error());
        const auto& data = *result;
        return py::bytes(
                   std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
            .release();
    });
}

PyObject* range_object(const std::optional<Range>& range) noexcept {
    if (!range) return py::none().release();
    return py::tuple(py::integer(range->first), py::integer(range->second)).release();
}

}  // namespace body_source

}  // namespace corvane::native
