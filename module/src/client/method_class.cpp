/*
 * Gives Python an enum-like class over a single byte. One name table serves repr(), the attribute
 * names and method_name(), and client_method_class() stores the six shared instances on the class
 * the first time it succeeds.
 */
#include "client/method_class.hpp"

#include <array>

#include <fmt/format.h>

#include "py/convert.hpp"
#include "py/errors.hpp"

namespace corvane::native::client {

namespace {

// Indexed by the byte value, so the order must follow the numbering given at PyMethod.
constexpr std::array<const char*, kMethodCount> kNames = {
    "Get", "Head", "Post", "Put", "Delete", "Patch",
};

PyObject* method_repr(PyObject* self) noexcept {
    return py::guard([&] {
        return py::str(
                   fmt::format("ClientMethod.{}", method_name(kClientMethod.unwrap(self).value)))
            .release();
    });
}

PyObject* method_int(PyObject* self) noexcept {
    return py::integer(kClientMethod.unwrap(self).value).release();
}

PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&method_repr)},
    {Py_nb_int, reinterpret_cast<void*>(&method_int)},
    {0, nullptr},
};

bool g_attached = false;

}  // namespace

// The range check keeps a byte of 6 or more from reading past the table; it gives "?" instead.
std::string_view method_name(std::uint8_t value) noexcept {
    return value < kMethodCount ? kNames[value] : std::string_view("?");
}

py::Class<PyMethod> kClientMethod{{"builtins.ClientMethod", "", kSlots}};

py::Ref client_method_class(PyObject* module) noexcept {
    PyTypeObject* type = kClientMethod.type(module);
    if (!type) return {};
    py::Ref cls = py::Ref::borrow(reinterpret_cast<PyObject*>(type));
    if (g_attached) return cls;
    for (std::uint8_t v = 0; v < kMethodCount; ++v) {
        py::Ref member = kClientMethod.wrap(PyMethod{v});
        if (!member) return {};
        if (PyObject_SetAttrString(cls.get(), kNames[v], member.get()) < 0) return {};
    }
    // Set only after the sixth attribute is stored. If a step fails, the next call starts again
    // from 0 and overwrites the attributes already there.
    g_attached = true;
    return cls;
}

}  // namespace corvane::native::client
