/*
 * Presents a native PyRequest to Python as an object with read-only attributes. A request is moved
 * into the wrapper once; after that each attribute access unwraps it and builds the Python value
 * from the native field. Nothing built is stored back, so a handler that changes the headers dict
 * changes only its own copy.
 */
#include "server/request.hpp"

#include <utility>

#include <fmt/format.h>

#include "py/convert.hpp"
#include "py/errors.hpp"

namespace corvane::native {

py::Ref new_request_object(PyRequest value) noexcept {
    return kRequest.wrap(std::move(value));
}

namespace {

// Request texts come from the wire: shown with U+FFFD for bytes that are not UTF-8
// rather than failing the access.
template <std::string PyRequest::*Field>
PyObject* get_text(PyObject* self, void*) noexcept {
    // release hands the new reference over to the interpreter, which owns what a getter returns.
    return py::str_lossy(kRequest.unwrap(self).*Field).release();
}

// One getter serves both address fields, chosen by the member pointer; an absent address reads as
// None. The guard covers the text building, which may throw on allocation, since no C++ exception
// may leave a noexcept function called from C.
template <std::optional<http::SocketAddr> PyRequest::*Field>
PyObject* get_addr(PyObject* self, void*) noexcept {
    const auto& v = kRequest.unwrap(self).*Field;
    if (!v) return py::none().release();
    return py::guard([&] { return py::str_lossy(v->to_string()).release(); });
}

PyObject* get_scheme(PyObject* self, void*) noexcept {
    const auto& v = kRequest.unwrap(self).scheme;
    return v ? py::str_lossy(http::scheme_name(*v)).release() : py::none().release();
}

PyObject* get_http_version(PyObject* self, void*) noexcept {
    return py::str_lossy(kRequest.unwrap(self).http_version).release();
}

PyObject* get_headers(PyObject* self, void*) noexcept {
    return kRequest.unwrap(self).headers.to_dict().release();
}

PyObject* get_body(PyObject* self, void*) noexcept {
    const auto& body = kRequest.unwrap(self).body;
    return body ? new_request_body_object(*body).release() : py::none().release();
}

// Tells whether there is a body without making a body object for it.
PyObject* get_has_body(PyObject* self, void*) noexcept {
    return py::boolean(kRequest.unwrap(self).body.has_value()).release();
}

// Shows method and path only, such as <Request GET /items>; the query field is left out.
PyObject* request_repr(PyObject* self) noexcept {
    return py::guard([&] {
        const PyRequest& r = kRequest.unwrap(self);
        return py::str_lossy(fmt::format("<Request {} {}>", r.method, r.path)).release();
    });
}

// The first null in each row is the setter, which makes assignment raise AttributeError. The
// all-null row ends the table, and the table needs static storage because the type goes on
// pointing into it.
PyGetSetDef kGetSet[] = {
    {"method", get_text<&PyRequest::method>, nullptr, nullptr, nullptr},
    {"path", get_text<&PyRequest::path>, nullptr, nullptr, nullptr},
    {"query", get_text<&PyRequest::query>, nullptr, nullptr, nullptr},
    {"headers", get_headers, nullptr, nullptr, nullptr},
    {"remote_addr", get_addr<&PyRequest::remote_addr>, nullptr, nullptr, nullptr},
    {"local_addr", get_addr<&PyRequest::local_addr>, nullptr, nullptr, nullptr},
    {"scheme", get_scheme, nullptr, nullptr, nullptr},
    {"http_version", get_http_version, nullptr, nullptr, nullptr},
    {"body", get_body, nullptr, nullptr, nullptr},
    {"has_body", get_has_body, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&request_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyRequest> kRequest{{"builtins.Request", "", kSlots}};

}  // namespace corvane::native
