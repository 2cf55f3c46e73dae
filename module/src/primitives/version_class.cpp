/*
 * Presents HTTP/1.0 and HTTP/1.1 as Python values with text, comparison and hashing. Text goes
 * through one parsing function, which the constructor shares with other callers, while the two
 * static methods build a known version without parsing. The major number is fixed, so the version
 * byte alone supplies both the minor number and the hash.
 */
#include "primitives/version_class.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native {

using http::HttpVersion;

// The object is made only after parsing succeeds; a failure raises HttpVersionError with the
// parser's message and a fixed code.
PyObject* new_http_version(PyTypeObject* type, std::string_view text) noexcept {
    auto v = HttpVersion::parse(text);
    if (!v) {
        return raise(Exc::HttpVersionError, http::message(v.error()), "unsupported_version");
    }
    return py::Class<HttpVersion>::make(type, *v).release();
}

namespace {

HttpVersion version_of(PyObject* self) noexcept { return kHttpVersion.unwrap(self); }

constexpr py::Param kParams[] = {{"value", py::required}};
constexpr py::Signature kNew{"HttpVersion", kParams};

PyObject* version_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    py::Args a;
    if (!kNew.parse(args, kwargs, a)) return nullptr;
    auto value = a.str(0);
    if (!value) return nullptr;
    return new_http_version(type, *value);
}

// A template argument selects the version because a METH_NOARGS function has no parameter to carry
// it; neither Python argument is used.
template <HttpVersion::Kind K>
PyObject* predefined(PyObject*, PyObject*) noexcept {
    return kHttpVersion.wrap(HttpVersion(K)).release();
}

// Constant because the class covers only 1.0 and 1.1. A version with another major number would
// need more than as_byte() here and in the hash.
PyObject* get_major(PyObject*, void*) noexcept { return py::integer(1).release(); }

PyObject* get_minor(PyObject* self, void*) noexcept {
    return py::integer(version_of(self).as_byte()).release();
}

// str() gives the bare version text; repr() puts the same text, quoted, inside a constructor call.
PyObject* version_str(PyObject* self) noexcept {
    return py::str(version_of(self).as_str()).release();
}

PyObject* version_repr(PyObject* self) noexcept {
    return py::guard([&] {
        return py::str(fmt::format("HttpVersion({})", py::quoted(version_of(self).as_str())))
            .release();
    });
}

// The version number as 8 little-endian bytes, hashed like Method (keyed bytes hash).
Py_hash_t version_hash(PyObject* self) noexcept {
    // Zero-filled so the seven bytes after the first are the same for each object: a version byte
    // of 1 hashes as 01 followed by seven 00 bytes. Equal versions must hash alike to work as dict
    // keys.
    std::array<char, 8> data{};
    data[0] = static_cast<char>(version_of(self).as_byte());
    return py::bytes_hash(std::string_view(data.data(), data.size()));
}

PyObject* version_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return py::equality_richcompare(kHttpVersion, self, other, op);
}

// METH_STATIC lets Python call HttpVersion.http11() without an instance.
constexpr int kStatic = METH_NOARGS | METH_STATIC;

PyMethodDef kMethods[] = {
    {"http10", predefined<HttpVersion::Http10>, kStatic, "http10()\n--\n\n"},
    {"http11", predefined<HttpVersion::Http11>, kStatic, "http11()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"major", get_major, nullptr, nullptr, nullptr},
    {"minor", get_minor, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Comparison and hash belong together: CPython makes a type unhashable when it defines rich
// comparison without a hash.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&version_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_str, reinterpret_cast<void*>(&version_str)},
    {Py_tp_repr, reinterpret_cast<void*>(&version_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&version_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&version_richcompare)},
    {0, nullptr},
};

}  // namespace

py::Class<PyHttpVersion> kHttpVersion{{"builtins.HttpVersion", "HttpVersion(value)\n--\n\n", kSlots}};

}  // namespace corvane::native
