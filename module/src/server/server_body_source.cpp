/*
 * Lets Python use up a static response body once, by reading all of it, reading a range, or
 * turning it into a Response. The reads and to_response go through take_body_source, which moves
 * the source out of the slot under its mutex, so a second attempt raises ValueError. The getters
 * and the repr look through inspect instead and leave the source in place, answering for a
 * consumed object without raising. Arguments are parsed before the source is taken, an order that
 * new methods need to keep.
 */
#include "server/server_body_source.hpp"

#include <unistd.h>

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "primitives/body_source_class.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "server/response.hpp"

namespace corvane::native {

namespace body = static_files::body;

// The slot sits on the heap because a std::mutex cannot be moved, while this object has to be
// movable to get into kServerBodySource.wrap.
ServerBodySource::ServerBodySource(body::BodySource source) : slot_(std::make_unique<Slot>()) {
    slot_->source.emplace(std::move(source));
}

std::optional<body::BodySource> ServerBodySource::take() {
    std::lock_guard lock(slot_->mutex);
    std::optional<body::BodySource> out = std::move(slot_->source);
    // Moving from an optional leaves it engaged around a moved-from value. The reset is what makes
    // inspect pass null and the next take() return nullopt.
    slot_->source.reset();
    return out;
}

py::Ref new_server_body_source(body::BodySource source) noexcept {
    return py::Ref::steal(py::guard([&]() -> PyObject* {
        return kServerBodySource.wrap(ServerBodySource(std::move(source))).release();
    }));
}

py::Result<body::BodySource> take_body_source(PyObject* o) noexcept {
    auto taken = kServerBodySource.unwrap(o).take();
    if (!taken) return err(py::value_error("BodySource already consumed"));
    return std::move(*taken);
}

namespace {

py::Raised raise_os_error(const IoError& e) { return py::raise(PyExc_OSError, e.to_string()); }

// Runs the read on the taken source, which is dropped (its file closed) before the
// call returns. The GIL stays held: the copies of one Response share a descriptor and
// its file position, and each read positions the file and then reads, so two reads
// must never interleave.
template <class Read>
PyObject* read_taken(PyObject* self, Read&& read) {
    auto source = take_body_source(self);
    if (!source) return nullptr;
    std::optional<body::BodySource::ReadResult> result;
    {
        result.emplace(read(*source));
        // The local takes over the source and destroys it at the closing brace, before the result
        // becomes Python bytes, and does so for a failed read as well.
        body::BodySource dropped = std::move(*source);
    }
    return body_source::read_result_bytes(*result, raise_os_error);
}

PyObject* read_all(PyObject* self, PyObject*) noexcept {
    return py::guard([&] {
        return read_taken(self, [](body::BodySource& s) {
            // Copies of one Response share a descriptor, and with it the file position:
            // a whole file is read from its first byte whoever read it before.
            if (auto* f = s.get_if<body::BodySource::FileFull>())
                (void)::lseek(f->file.get(), 0, SEEK_SET);
            return s.read_all();
        });
    });
}

PyObject* read_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        // A bad range returns here with the source untouched, so the caller can correct the
        // arguments and read again.
        auto range = body_source::parse_read_range(args, nargs, kwnames);
        if (!range) return nullptr;
        return read_taken(self, [&](body::BodySource& s) {
            return s.read_range(range->first, range->second);
        });
    });
}

constexpr py::Param kToResponseParams[] = {{"status"}};
constexpr py::Signature kToResponse{"to_response", kToResponseParams};

PyObject* to_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kToResponse.parse(args, nargs, kwnames, a)) return nullptr;
        std::uint16_t status = 200;
        if (a.given(0)) {
            // A value outside 0 to 65535, such as 70000, fails the conversion while the object
            // still holds its source.
            auto s = py::to_unsigned<std::uint16_t>(a.get(0), a.where(0));
            if (!s) return nullptr;
            status = *s;
        }
        auto source = take_body_source(self);
        if (!source) return nullptr;
        PyResponse response;
        response.status = status;
        response.body.value = std::move(*source);
        return new_response_object(std::move(response)).release();
    });
}

PyObject* get_kind(PyObject* self, void*) noexcept {
    return py::guard([&] {
        return kServerBodySource.unwrap(self).inspect([](const body::BodySource* s) {
            // A consumed object gets a kind of its own, which lets Python test for that state
            // without risking the ValueError of a read.
            return py::str(s ? body::snake_name(s->kind()) : std::string_view("consumed"))
                .release();
        });
    });
}

PyObject* get_length(PyObject* self, void*) noexcept {
    return kServerBodySource.unwrap(self).inspect([](const body::BodySource* s) {
        return s ? py::integer(s->length()).release() : py::none().release();
    });
}

PyObject* get_range(PyObject* self, void*) noexcept {
    // A consumed object and a source without a range both give range_object an empty optional;
    // kind tells the two apart.
    return body_source::range_object(kServerBodySource.unwrap(self).inspect(
        [](const body::BodySource* s) { return s ? s->range() : std::nullopt; }));
}

PyObject* body_source_repr(PyObject* self) noexcept {
    return py::guard([&] {
        // The text is copied into a std::string while inspect holds the lock, so the Python string
        // can be made after the lock is gone.
        std::string text = kServerBodySource.unwrap(self).inspect([](const body::BodySource* s) {
            return s ? fmt::format("<BodySource {}>", s->kind()) : std::string("<BodySource consumed>");
        });
        return py::str(text).release();
    });
}

// The part of each docstring before "--" is what CPython offers as the method's text signature, so
// it has to follow the parsers: status=200 here repeats the fallback in to_response.
PyMethodDef kMethods[] = {
    {"read_all", read_all, METH_NOARGS, "read_all($self)\n--\n\n"},
    {"read_range", py::cfunc(read_range), METH_FASTCALL | METH_KEYWORDS,
     "read_range($self, start, end_inclusive)\n--\n\n"},
    {"to_response", py::cfunc(to_response), METH_FASTCALL | METH_KEYWORDS,
     "to_response($self, status=200)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// With no setter in any row, assigning to these attributes raises AttributeError.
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

py::Class<ServerBodySource> kServerBodySource{{"builtins.ServerBodySource", "", kSlots}};

}  // namespace corvane::native
