/*
 * Wraps an HTTP method token as a Python value class and separately narrows a method text to the
 * two that static resolution serves. Text from Python goes through new_method, where the core type
 * judges it and a refusal becomes MethodError; the static factories skip that path and wrap
 * ready-made values. The boolean properties compare the token's text with fixed lists, so an
 * accepted token outside those lists gives False for each. Hash, str and repr are built from the
 * same text.
 */
#include "primitives/method_class.hpp"

#include <string>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native {

using http::Method;

py::Result<StaticMethod> parse_method(std::string_view text) noexcept {
    if (text == "GET") return StaticMethod::Get;
    if (text == "HEAD") return StaticMethod::Head;
    // The guard is needed because formatting the message can allocate and throw, while this
    // function is noexcept; an escaping exception would end the process.
    return err(py::guard([&] {
        return raise(Exc::RequestValidationError, fmt::format("unsupported method: {}", text),
                     "method_not_allowed");
    }));
}

PyObject* new_method(PyTypeObject* type, std::string_view text) noexcept {
    return py::guard([&]() -> PyObject* {
        auto m = Method::create(text);
        if (!m) return raise(Exc::MethodError, http::message(m.error()), "invalid_method");
        return py::Class<Method>::make(type, std::move(*m)).release();
    });
}

namespace {

const Method& method_of(PyObject* self) noexcept { return kMethod.unwrap(self); }

constexpr py::Param kParams[] = {{"value", py::required}};
constexpr py::Signature kNew{"Method", kParams};

PyObject* method_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    py::Args a;
    if (!kNew.parse(args, kwargs, a)) return nullptr;
    auto value = a.str(0);
    if (!value) return nullptr;
    return new_method(type, *value);
}

// The factory is a template argument, so each one gets its own plain C function for the method
// table. Both parameters are unused: a static method without arguments receives nothing useful in
// either.
template <Method (*Make)()>
PyObject* predefined(PyObject*, PyObject*) noexcept {
    return py::guard([] { return kMethod.wrap(Make()).release(); });
}

// Compares whole texts with letter case significant, so "Get" does not match "GET".
bool one_of(std::string_view text, std::initializer_list<std::string_view> set) noexcept {
    for (std::string_view s : set) {
        if (text == s) return true;
    }
    return false;
}

PyObject* get_as_str(PyObject* self, void*) noexcept {
    return py::str(method_of(self).as_str()).release();
}

// Each name here also appears in the idempotent list below, since HTTP counts safe methods as
// idempotent; a name added here belongs there too.
PyObject* get_is_safe(PyObject* self, void*) noexcept {
    return py::boolean(one_of(method_of(self).as_str(), {"GET", "HEAD", "OPTIONS", "TRACE"}))
        .release();
}

// Adds PUT and DELETE to the safe methods. POST and PATCH give False, as does any token not
// listed.
PyObject* get_is_idempotent(PyObject* self, void*) noexcept {
    return py::boolean(one_of(method_of(self).as_str(),
                              {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}))
        .release();
}

// The same two names that parse_method accepts, held in a separate list; a change to one must be
// made in the other.
PyObject* get_permits_static_resolution(PyObject* self, void*) noexcept {
    return py::boolean(one_of(method_of(self).as_str(), {"GET", "HEAD"})).release();
}

PyObject* method_str(PyObject* self) noexcept { return get_as_str(self, nullptr); }

PyObject* method_repr(PyObject* self) noexcept {
    return py::guard([&] {
        return py::str(fmt::format("Method({})", py::quoted(method_of(self).as_str()))).release();
    });
}

// The text's bytes and a 0xFF terminator (no UTF-8 text holds that byte, so no two
// texts share a byte string), hashed with the interpreter's keyed bytes hash: peers
// choose the methods, so the hash must not be predictable.
Py_hash_t method_hash(PyObject* self) noexcept {
    return py::guard([&]() -> Py_hash_t {
        // A copy, because the terminator is appended to it: "GET" is hashed as the four bytes 47
        // 45 54 FF.
        std::string data = method_of(self).as_str();
        data.push_back('\xff');
        return py::bytes_hash(data);
    });
}

PyObject* method_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return py::equality_richcompare(kMethod, self, other, op);
}

constexpr int kStatic = METH_NOARGS | METH_STATIC;

PyMethodDef kMethods[] = {
    {"get", predefined<&Method::get>, kStatic, "get()\n--\n\n"},
    {"head", predefined<&Method::head>, kStatic, "head()\n--\n\n"},
    {"post", predefined<&Method::post>, kStatic, "post()\n--\n\n"},
    {"put", predefined<&Method::put>, kStatic, "put()\n--\n\n"},
    {"delete", predefined<&Method::delete_>, kStatic, "delete()\n--\n\n"},
    {"patch", predefined<&Method::patch>, kStatic, "patch()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"as_str", get_as_str, nullptr, nullptr, nullptr},
    {"is_safe", get_is_safe, nullptr, nullptr, nullptr},
    {"is_idempotent", get_is_idempotent, nullptr, nullptr, nullptr},
    {"permits_static_resolution", get_permits_static_resolution, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The hash and comparison slots belong together: Python makes a type that sets only the comparison
// unhashable, and methods that compare equal must hash alike to work as dict keys.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&method_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_str, reinterpret_cast<void*>(&method_str)},
    {Py_tp_repr, reinterpret_cast<void*>(&method_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&method_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&method_richcompare)},
    {0, nullptr},
};

}  // namespace

py::Class<PyMethod> kMethod{{"builtins.Method", "Method(value)\n--\n\n", kSlots}};

}  // namespace corvane::native
