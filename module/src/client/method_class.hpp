#pragma once
// ClientMethod: the six methods the client sends, as a one-byte value class with
// one shared instance per method stored on the class.

#include <cstdint>
#include <string_view>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"

namespace corvane::native::client {

// 0 Get, 1 Head, 2 Post, 3 Put, 4 Delete, 5 Patch.
struct PyMethod {
    std::uint8_t value = 0;
};

inline constexpr std::uint8_t kMethodCount = 6;

// "Get" .. "Patch".
std::string_view method_name(std::uint8_t value) noexcept;

extern py::Class<PyMethod> kClientMethod;

// The class ClientMethod with its six class attributes, created on first use
// (module body). New reference, or empty with an exception set.
py::Ref client_method_class(PyObject* module) noexcept;

}  // namespace corvane::native::client
