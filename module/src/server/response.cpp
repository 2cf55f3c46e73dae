/*
 * Builds the response objects that handlers return and lets Python and the server side look into
 * them. The static constructors convert and check their arguments first, then fill a plain
 * PyResponse and wrap it, so a bad argument leaves no half-made object. The body is held as empty,
 * owned bytes or a body source that may carry an open file. Reading the body from Python yields an
 * independent copy, which leaves the response's own body in place.
 */
#include "server/response.hpp"

#include <fcntl.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "server/server_body_source.hpp"

namespace corvane::native {

namespace body = static_files::body;

namespace {

// A duplicate of `fd` (close-on-exec), or an invalid one when the system refuses.
UniqueFd duplicate(const UniqueFd& fd) noexcept {
    // The 0 is the lowest descriptor number acceptable, not a flag. Setting close-on-exec in the
    // same call leaves no moment in which a child process could inherit the descriptor.
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
}

// Copies by kind, since a source that owns a file descriptor cannot share it by plain copy.
// Duplicated descriptors close independently but refer to one open file, including its read
// offset. A source of none of the three kinds tested gives a default-constructed one.
body::BodySource copy_source(const body::BodySource& s) {
    if (const auto* b = s.get_if<body::BodySource::Bytes>()) {
        return body::BodySource::Bytes{Bytes::copy_from(b->data.span())};
    }
    if (const auto* f = s.get_if<body::BodySource::FileFull>()) {
        UniqueFd dup = duplicate(f->file);
        // A failed duplication is not reported as an error: the caller receives an empty source
        // and cannot tell it from an empty body.
        if (!dup) return body::BodySource{};
        return body::BodySource::FileFull{std::move(dup), f->len, f->content_type};
    }
    if (const auto* r = s.get_if<body::BodySource::FileRange>()) {
        UniqueFd dup = duplicate(r->file);
        if (!dup) return body::BodySource{};
        // The range bounds and total length are carried over unchanged, so the copy describes the
        // same part of the file as the original.
        return body::BodySource::FileRange{std::move(dup), r->start, r->end, r->total_len,
                                           r->content_type};
    }
    return body::BodySource{};
}

}  // namespace

// Both forms that hold bytes come out as a Bytes source with its own storage; an Empty body falls
// through to the default source.
body::BodySource PyResponseBody::copy_as_source() const {
    if (const Source* s = source()) return copy_source(*s);
    if (const Bytes* b = bytes()) return body::BodySource::Bytes{Bytes::copy_from(b->span())};
    return body::BodySource{};
}

py::Ref new_response_object(PyResponse value) noexcept {
    return kResponse.wrap(std::move(value));
}

const PyResponse* response_value(PyObject* o) noexcept {
    // The type is checked before unwrapping, so callers may pass whatever object a handler
    // returned and test for null.
    return kResponse.check(o) ? &kResponse.unwrap(o) : nullptr;
}

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// A parameter without py::required may be left out; here that is headers.
constexpr py::Param kTextParams[] = {
    {"status", py::required}, {"text", py::required}, {"headers"}};
constexpr py::Signature kText{"text", kTextParams};

PyObject* text_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kText.parse(args, nargs, kwnames, a)) return nullptr;
        // The target is 16 bits wide, so 65535 is the largest status that fits. No narrower range
        // is applied, and 1000 gets through.
        auto status = py::to_unsigned<std::uint16_t>(a.get(0), a.where(0));
        if (!status) return nullptr;
        auto text = a.str(1);
        if (!text) return nullptr;
        auto headers = header_map_from_optional(a.get(2), a.where(2));
        if (!headers) return nullptr;
        // Reached once all arguments have converted; each earlier return leaves with the exception
        // of the first argument that failed.
        PyResponse r;
        r.status = *status;
        r.headers = std::move(*headers);
        // Exact key: a "Content-Type" given by the caller stays beside it.
        if (!r.headers.contains("content-type")) r.headers.set("content-type", kTextPlain);
        // The response owns a copy of the text, so it does not depend on the caller's string
        // staying alive.
        r.body.value = Bytes::copy_from(*text);
        return new_response_object(std::move(r)).release();
    });
}

constexpr py::Param kBytesParams[] = {
    {"status", py::required}, {"data", py::required}, {"headers"}};
constexpr py::Signature kBytes{"bytes", kBytesParams};

// Works like text_fn but adds no content-type, so the headers are just those the caller gave.
PyObject* bytes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kBytes.parse(args, nargs, kwnames, a)) return nullptr;
        auto status = py::to_unsigned<std::uint16_t>(a.get(0), a.where(0));
        if (!status) return nullptr;
        auto data = bytes_from_object(a.get(1), a.where(1));
        if (!data) return nullptr;
        auto headers = header_map_from_optional(a.get(2), a.where(2));
        if (!headers) return nullptr;
        PyResponse r;
        r.status = *status;
        r.headers = std::move(*headers);
        r.body.value = std::move(*data);
        return new_response_object(std::move(r)).release();
    });
}

constexpr py::Param kEmptyParams[] = {{"status", py::required}};
constexpr py::Signature kEmpty{"empty", kEmptyParams};

PyObject* empty_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kEmpty.parse(args, nargs, kwnames, a)) return nullptr;
        auto status = py::to_unsigned<std::uint16_t>(a.get(0), a.where(0));
        if (!status) return nullptr;
        // Keeps the defaults for the rest: no headers and the Empty body alternative, which is
        // distinct from a Bytes value of length zero.
        PyResponse r;
        r.status = *status;
        return new_response_object(std::move(r)).release();
    });
}

// Unlike in text and bytes, headers must be passed here, though it goes through the same
// conversion.
constexpr py::Param kBodySourceParams[] = {
    {"status", py::required}, {"body", py::required}, {"headers", py::required}};
constexpr py::Signature kBodySourceSig{"body_source", kBodySourceParams};

PyObject* body_source_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kBodySourceSig.parse(args, nargs, kwnames, a)) return nullptr;
        auto status = py::to_unsigned<std::uint16_t>(a.get(0), a.where(0));
        if (!status) return nullptr;
        auto source_obj = a.instance(1, kServerBodySource.get());
        if (!source_obj) return nullptr;
        auto headers = header_map_from_optional(a.get(2), a.where(2));
        if (!headers) return nullptr;
        // Comes after the other arguments have been checked, so a bad status or header map leaves
        // the source with its Python object, still usable for another call.
        auto source = take_body_source(*source_obj);
        if (!source) return nullptr;
        PyResponse r;
        r.status = *status;
        r.headers = std::move(*headers);
        r.body.value = std::move(*source);
        return new_response_object(std::move(r)).release();
    });
}

PyObject* get_status(PyObject* self, void*) noexcept {
    return py::integer(kResponse.unwrap(self).status).release();
}

PyObject* get_headers(PyObject* self, void*) noexcept {
    return kResponse.unwrap(self).headers.to_dict().release();
}

// Each access makes a new source, copying the bytes or duplicating the descriptor again. Code that
// needs the body more than once should keep the returned object.
PyObject* get_body(PyObject* self, void*) noexcept {
    return py::guard([&] {
        return new_server_body_source(kResponse.unwrap(self).body.copy_as_source()).release();
    });
}

PyObject* response_repr(PyObject* self) noexcept {
    return py::guard([&] {
        return py::str(fmt::format("<Response {}>", kResponse.unwrap(self).status)).release();
    });
}

// METH_STATIC makes CPython pass null as the first argument, which is why the four functions leave
// it unnamed. They are called on the type, as in Response.empty(204).
PyMethodDef kMethods[] = {
    {"text", py::cfunc(text_fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "text(status, text, headers=None)\n--\n\n"},
    {"bytes", py::cfunc(bytes_fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "bytes(status, data, headers=None)\n--\n\n"},
    {"empty", py::cfunc(empty_fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "empty(status)\n--\n\n"},
    {"body_source", py::cfunc(body_source_fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "body_source(status, body, headers)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, which keeps a response unchangeable from Python once it is made.
PyGetSetDef kGetSet[] = {
    {"status", get_status, nullptr, nullptr, nullptr},
    {"headers", get_headers, nullptr, nullptr, nullptr},
    {"body", get_body, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&response_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyResponse> kResponse{{"builtins.Response", "", kSlots}};

}  // namespace corvane::native
