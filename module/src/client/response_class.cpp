/*
 * Lets Python read a finished exchange. The getters and methods convert from the stored C++
 * response on each call and change nothing in it. Body text is decoded strictly, with the first
 * fault reported as a UnicodeDecodeError, whereas header values go through the lossy conversion
 * and so do not fail on odd bytes. A header that is absent reads as None.
 */
#include "client/response_class.hpp"

#include <fmt/format.h>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "util/decimal.hpp"
#include "util/utf8.hpp"

namespace corvane::native::client {

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept {
    const auto fault = util::utf8::find_fault(bytes);
    if (!fault) return std::nullopt;
    // A body that stops inside a sequence carries no length, since the missing bytes are unknown.
    // The bytes 61 C3 give offset 1 and no length; 61 FF gives offset 1 and length 1.
    if (fault->truncated) return Utf8Fault{fault->offset, std::nullopt};
    return Utf8Fault{fault->offset, fault->length};
}

namespace {

const PyClientResponse& response_of(PyObject* self) noexcept {
    return kClientResponse.unwrap(self);
}

// A view, not a copy: it is good only while the response object lives. The size is explicit, so
// zero bytes in the body are kept.
std::string_view body_view(const PyClientResponse& r) noexcept {
    return {reinterpret_cast<const char*>(r.body.data()), r.body.size()};
}

// Returns a pointer into the response's own headers, or null when the name is absent.
const std::string* header(const PyClientResponse& r, const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? nullptr : &it->second;
}

PyObject* get_status(PyObject* self, void*) noexcept {
    return py::integer(response_of(self).status).release();
}

PyObject* get_headers(PyObject* self, void*) noexcept {
    // Kept values are visible ASCII or tab; names came through the parser.
    return py::dict_of(response_of(self).headers,
                       [](const std::string& t) { return py::str_lossy(t); })
        .release();
}

PyObject* get_body(PyObject* self, void*) noexcept {
    return py::bytes(body_view(response_of(self))).release();
}

PyObject* response_bytes(PyObject* self, PyObject*) noexcept { return get_body(self, nullptr); }

PyObject* response_text(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        const std::string_view body = body_view(response_of(self));
        const auto fault = find_utf8_fault(body);
        if (!fault) return py::str(body).release();
        const auto start = static_cast<Py_ssize_t>(fault->valid_up_to);
        // The end of the body is the right end for an incomplete sequence; the branch below
        // replaces it when the fault has a length. With FF at index 2, start is 2 and end 3. With
        // a lone C3 as the last of 5 bytes, start is 4 and end stays 5.
        Py_ssize_t end = static_cast<Py_ssize_t>(body.size());
        std::string reason;
        if (fault->error_len) {
            end = start + static_cast<Py_ssize_t>(*fault->error_len);
            reason = fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                 *fault->error_len, fault->valid_up_to);
        } else {
            reason =
                fmt::format("incomplete utf-8 byte sequence from index {}", fault->valid_up_to);
        }
        // The exception object is built by hand so that its object, start, end and reason
        // attributes are filled as in Python's own decoder.
        py::Ref exc = py::Ref::steal(
            PyUnicodeDecodeError_Create("utf-8", body.data(), static_cast<Py_ssize_t>(body.size()),
                                        start, end, reason.c_str()));
        if (!exc) return nullptr;
        // PyErr_SetObject takes its own reference, so `exc` may drop the one it holds on return.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    });
}

PyObject* response_is_success(PyObject* self, PyObject*) noexcept {
    const std::uint16_t s = response_of(self).status;
    // Both ends count: 200 and 299 are successes, 199 and 304 are not.
    return py::boolean(s >= 200 && s <= 299).release();
}

PyObject* response_content_type(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        const std::string* v = header(response_of(self), "content-type");
        // A header that is present but empty gives "", not None.
        return (v ? py::str_lossy(*v) : py::none()).release();
    });
}

PyObject* response_content_length(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        const std::string* v = header(response_of(self), "content-length");
        // Reports what the header says, not the size of the body; the two can differ, as in a
        // reply to HEAD. A missing header and one that does not parse as a decimal number both
        // give None.
        const auto n = v ? util::parse_unsigned_decimal(*v) : std::nullopt;
        return (n ? py::integer(*n) : py::none()).release();
    });
}

PyObject* response_repr(PyObject* self) noexcept {
    return py::guard([&] {
        const PyClientResponse& r = response_of(self);
        // Shows the body's length only, so printing a response does not spill its content.
        return py::str(
                   fmt::format("ClientResponse(status={}, body_len={})", r.status, r.body.size()))
            .release();
    });
}

PyMethodDef kMethods[] = {
    {"text", response_text, METH_NOARGS, "text($self)\n--\n\n"},
    {"bytes", response_bytes, METH_NOARGS, "bytes($self)\n--\n\n"},
    {"is_success", response_is_success, METH_NOARGS, "is_success($self)\n--\n\n"},
    {"content_type", response_content_type, METH_NOARGS, "content_type($self)\n--\n\n"},
    {"content_length", response_content_length, METH_NOARGS, "content_length($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"status", get_status, nullptr, nullptr, nullptr},
    {"headers", get_headers, nullptr, nullptr, nullptr},
    {"body", get_body, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new slot here; exchange() makes the instances through wrap().
PyType_Slot kSlots[] = {
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&response_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyClientResponse> kClientResponse{{"builtins.ClientResponse", "", kSlots}};

}  // namespace corvane::native::client
