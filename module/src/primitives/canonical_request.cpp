/*
 * Builds an immutable Python value from the parts of a request, checking the request line up front
 * and leaving header checks for later. The constructor converts every argument first, then
 * validates method, version and path, and only then copies the texts into the new object. Getters
 * read those stored texts, while header_block runs the raw pairs through validation on each call
 * and can therefore fail on an object that was constructed without error.
 */
#include "primitives/canonical_request.hpp"

#include <fmt/format.h>

#include "exceptions.hpp"
#include "http/method.hpp"
#include "http/version.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native {

namespace {

const PyCanonicalRequest& request_of(PyObject* self) noexcept {
    return kCanonicalRequest.unwrap(self);
}

// The views from argument parsing do not own their characters, so the object needs copies. None
// stays absent, while an empty string stays a present, empty text.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// The position in this table is the index used with `a` in canonical_request_new: 0 is method, 7
// is scheme. Reordering or inserting a name means changing those indexes and the signature text at
// the end as well.
constexpr py::Param kParams[] = {
    {"method", py::required}, {"path", py::required}, {"version"},    {"headers"},
    {"query"},                {"remote_addr"},        {"local_addr"}, {"scheme"},
};
constexpr py::Signature kNew{"CanonicalRequest", kParams};

// All conversions come before all validation, so a wrongly typed scheme is reported even when the
// method is invalid too.
PyObject* canonical_request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    py::Args a;
    if (!kNew.parse(args, kwargs, a)) return nullptr;
    auto method = a.str(0);
    if (!method) return nullptr;
    auto path = a.str(1);
    if (!path) return nullptr;
    auto version = a.str_or(2, "HTTP/1.1");
    if (!version) return nullptr;
    HeaderPairs headers;
    // A missing argument and an explicit None both leave the list empty.
    if (PyObject* given = a.get(3); given && given != Py_None) {
        // Only the shape of the sequence is dealt with here; whether the pairs make a valid block
        // is decided in header_block.
        auto read = pairs_from_sequence(given, a.where(3), "Can't extract `str` to `Vec`");
        if (!read) return nullptr;
        headers = std::move(*read);
    }
    // Two levels of absence: the outer result is empty when conversion failed and an exception is
    // set, the inner optional is empty when the argument is missing or None. Only the first stops
    // construction.
    auto query = a.str_or_none(4);
    if (!query) return nullptr;
    auto remote_addr = a.str_or_none(5);
    if (!remote_addr) return nullptr;
    auto local_addr = a.str_or_none(6);
    if (!local_addr) return nullptr;
    auto scheme = a.str_or(7, "http");
    if (!scheme) return nullptr;

    return py::guard([&]() -> PyObject* {
        // The server's request-line rules, in its order: method, version, then path.
        if (auto m = http::Method::create(*method); !m) {
            // The parsed method and version serve only as checks and are dropped; the object keeps
            // the caller's own text.
            return raise(Exc::MethodError, http::message(m.error()), "invalid_method");
        }
        if (auto v = http::HttpVersion::parse(*version); !v) {
            return raise(Exc::HttpVersionError, http::message(v.error()),
                         "unsupported_version");
        }
        // The empty test must come first, because front() on an empty string is undefined. Only
        // the first character is examined: "/a" passes, while "a" and "" raise ValueError. With
        // path "a" and an unsupported version, the version error wins because it is tested
        // earlier.
        if (path->empty() || path->front() != '/') {
            return py::value_error("path must start with '/'");
        }
        return kCanonicalRequest
            .make(type, PyCanonicalRequest{std::string(*method), std::string(*path),
                                              std::string(*version), std::move(headers),
                                              std::string(*scheme), owned(*query),
                                              owned(*remote_addr), owned(*local_addr)})
            .release();
    });
}

// Builds new (name, value) tuples from the stored pairs on each access, so a caller who changes
// the returned list does not change the request.
PyObject* get_headers(PyObject* self, void*) noexcept {
    return py::list_of(request_of(self).headers, [](const auto& h) {
               return py::tuple(py::str(h.first), py::str(h.second));
           })
        .release();
}

// An exact, case-sensitive comparison with the stored text, as is get_is_head.
PyObject* get_is_get(PyObject* self, void*) noexcept {
    return py::boolean(request_of(self).method == "GET").release();
}

PyObject* get_is_head(PyObject* self, void*) noexcept {
    return py::boolean(request_of(self).method == "HEAD").release();
}

// A fresh, validated block on every call; the request keeps its raw pairs.
PyObject* header_block(PyObject* self, PyObject*) noexcept {
    // On failure the exception is already set by the conversion, so returning null is enough.
    auto block = header_block_from_pairs(request_of(self).headers);
    if (!block) return nullptr;
    return kHeaderBlock.wrap(std::move(*block)).release();
}

// Shows the request line only; requests that differ just in headers, query, addresses or scheme
// print the same.
PyObject* canonical_request_repr(PyObject* self) noexcept {
    return py::guard([&] {
        const PyCanonicalRequest& r = request_of(self);
        return py::str(fmt::format("CanonicalRequest(method={}, path={}, version={})",
                                   py::quoted(r.method), py::quoted(r.path),
                                   py::quoted(r.version)))
            .release();
    });
}

PyMethodDef kMethods[] = {
    {"header_block", header_block, METH_NOARGS, "header_block($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"method", py::text_getter<&PyCanonicalRequest::method>, nullptr, nullptr, nullptr},
    {"path", py::text_getter<&PyCanonicalRequest::path>, nullptr, nullptr, nullptr},
    {"version", py::text_getter<&PyCanonicalRequest::version>, nullptr, nullptr, nullptr},
    {"scheme", py::text_getter<&PyCanonicalRequest::scheme>, nullptr, nullptr, nullptr},
    {"query", py::text_getter<&PyCanonicalRequest::query>, nullptr, nullptr, nullptr},
    {"remote_addr", py::text_getter<&PyCanonicalRequest::remote_addr>, nullptr, nullptr, nullptr},
    {"local_addr", py::text_getter<&PyCanonicalRequest::local_addr>, nullptr, nullptr, nullptr},
    {"headers", get_headers, nullptr, nullptr, nullptr},
    {"is_get", get_is_get, nullptr, nullptr, nullptr},
    {"is_head", get_is_head, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&canonical_request_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&canonical_request_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyCanonicalRequest> kCanonicalRequest{
    {"builtins.CanonicalRequest",
     "CanonicalRequest(method, path, version=\"HTTP/1.1\", headers=None, query=None, "
     "remote_addr=None, local_addr=None, scheme=\"http\")\n--\n\n",
     kSlots}};

}  // namespace corvane::native
