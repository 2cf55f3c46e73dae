/*
 * Copies a Python caller's request into plain C++ values and converts them back for the getters.
 * to_body() turns a body argument into bytes and is shared with the client's post, put and patch.
 * request_new() checks types in parameter order and builds a complete value before it makes the
 * Python object, so a refused argument leaves no half-filled request. The URL and header texts are
 * not checked for HTTP validity here.
 */
#include "client/request_class.hpp"

#include <fmt/format.h>

#include "client/method_class.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"

namespace corvane::native::client {

using corvane::client::ClientBody;

namespace {

// The bytes are copied because the buffer belongs to the Python object, and a bytearray may change
// later. Size 0 gives an empty body, which is not the same as no body.
ClientBody copy_bytes(const char* data, Py_ssize_t size) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    return ClientBody(p, p + size);
}

}  // namespace

py::Result<std::optional<ClientBody>> to_body(PyObject* o, py::ArgName where) noexcept {
    using Out = py::Result<std::optional<ClientBody>>;
    return py::guard([&]() -> Out {
        if (o == Py_None) return std::optional<ClientBody>();
        // bytes and bytearray, subclasses included, are copied in one go, without making a Python
        // int per byte.
        if (PyBytes_Check(o)) {
            return std::optional<ClientBody>(copy_bytes(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o)));
        }
        if (PyByteArray_Check(o)) {
            return std::optional<ClientBody>(
                copy_bytes(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o)));
        }
        // Text is no body: it would need an encoding the caller did not choose.
        if (PyUnicode_Check(o) || !PySequence_Check(o)) {
            // The sequence check also turns away sets, dicts and generators, so {1, 2} is a
            // TypeError although it could be iterated.
            return err(py::bad_argument(where, "bytes or a sequence of ints", o));
        }
        // Reads through the iterator and not by length and index, so no size is assumed while
        // Python code behind the items runs.
        py::Ref it = py::Ref::steal(PyObject_GetIter(o));
        if (!it) return py::fail();
        ClientBody data;
        for (std::size_t i = 0;; ++i) {
            py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
            // PyIter_Next returns null both at the end and on failure; only the pending exception
            // tells them apart.
            if (!item) {
                if (PyErr_Occurred()) return py::fail();
                break;
            }
            // Tested first so that a wrong item, such as 1.5, gets an error naming its position.
            // Anything with __index__ passes, so True counts as 1.
            if (!PyIndex_Check(item.get())) {
                return err(py::type_error(
                    fmt::format("{}() argument '{}' item {} must be int, not {}", where.fn,
                                where.arg, i, py::type_display_name(Py_TYPE(item.get())))));
            }
            py::Ref index = py::Ref::steal(PyNumber_Index(item.get()));
            if (!index) return py::fail();
            int overflow = 0;
            const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
            if (v == -1 && PyErr_Occurred()) return py::fail();
            // An int too big for long sets overflow and returns -1 with no exception pending, so
            // it gets past the check above and is caught here. In [7, 256], item 0 is stored and
            // item 1 gives the OverflowError; 2**100 and -1 end the same way.
            if (overflow != 0 || v < 0 || v > 255) {
                return err(py::overflow_error(
                    fmt::format("{}() argument '{}' item {} is out of range 0 to 255", where.fn,
                                where.arg, i)));
            }
            data.push_back(static_cast<std::uint8_t>(v));
        }
        return std::optional<ClientBody>(std::move(data));
    });
}

namespace {

const PyClientRequest& request_of(PyObject* self) noexcept { return kClientRequest.unwrap(self); }

constexpr py::Param kParams[] = {
    {"method", py::required}, {"url", py::required}, {"headers"}, {"body"}};
constexpr py::Signature kNew{"ClientRequest", kParams};

// A dict (subclasses too) of str to str, copied; None or omitted gives no headers.
py::Result<void> copy_headers(PyObject* o, py::ArgName where,
                              std::vector<std::pair<std::string, std::string>>& out) {
    // A null pointer stands for an omitted argument.
    if (!o || o == Py_None) return {};
    if (!PyDict_Check(o)) return err(py::bad_argument(where, "dict", o));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next lends the key and value without new references, and the dict must not change
    // during the loop.
    while (PyDict_Next(o, &pos, &key, &value)) {
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
            // The key is blamed first: {1: b"x"} reports int, {"a": b"x"} reports bytes.
            PyObject* bad = PyUnicode_Check(key) ? value : key;
            return err(py::type_error(
                fmt::format("{}() argument '{}' must be a dict of str to str, not one holding {}",
                            where.fn, where.arg, py::type_display_name(Py_TYPE(bad)))));
        }
        auto name = py::to_str(key, where);
        if (!name) return py::fail();
        auto text = py::to_str(value, where);
        if (!text) return py::fail();
        // Copied into owned strings, so later changes to the dict do not reach the request. If a
        // later entry fails, the earlier ones stay in `out`, and the caller drops the whole
        // request.
        out.emplace_back(std::string(*name), std::string(*text));
    }
    return {};
}

PyObject* request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kNew.parse(args, kwargs, a)) return nullptr;
        PyClientRequest r;
        auto method = a.instance(0, kClientMethod.get());
        if (!method) return nullptr;
        r.method = kClientMethod.unwrap(*method).value;
        auto url = a.str(1);
        if (!url) return nullptr;
        r.url = std::string(*url);
        if (!copy_headers(a.get(2), a.where(2), r.headers)) return nullptr;
        // An omitted body skips the conversion; an explicit None goes through it. Both leave
        // r.body empty.
        if (a.given(3)) {
            auto body = to_body(a.get(3), a.where(3));
            if (!body) return nullptr;
            r.body = std::move(*body);
        }
        return kClientRequest.make(type, std::move(r)).release();
    });
}

PyObject* get_method(PyObject* self, void*) noexcept {
    return kClientMethod.wrap(PyMethod{request_of(self).method}).release();
}

PyObject* get_url(PyObject* self, void*) noexcept {
    return py::str(request_of(self).url).release();
}

PyObject* get_headers(PyObject* self, void*) noexcept {
    // The dict is built from the stored pairs, so changing it does not change the request.
    return py::dict_of(request_of(self).headers, [](const std::string& t) { return py::str(t); })
        .release();
}

PyObject* get_body(PyObject* self, void*) noexcept {
    const auto& body = request_of(self).body;
    // No body reads as None, an empty body as b"".
    if (!body) return py::none().release();
    return py::bytes(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()))
        .release();
}

PyObject* request_repr(PyObject* self) noexcept {
    return py::guard([&] {
        const PyClientRequest& r = request_of(self);
        return py::str(
                   fmt::format("ClientRequest(method={}, url={})", method_name(r.method), r.url))
            .release();
    });
}

// The null setters make these attributes read-only.
PyGetSetDef kGetSet[] = {
    {"method", get_method, nullptr, nullptr, nullptr},
    {"url", get_url, nullptr, nullptr, nullptr},
    {"headers", get_headers, nullptr, nullptr, nullptr},
    {"body", get_body, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&request_new)},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&request_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyClientRequest> kClientRequest{
    {"builtins.ClientRequest", "ClientRequest(method, url, headers=None, body=None)\n--\n\n",
     kSlots}};

}  // namespace corvane::native::client
