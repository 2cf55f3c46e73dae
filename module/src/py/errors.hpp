#pragma once
// Raising and inspecting Python exceptions, creating exception classes, and the
// guard that keeps C++ exceptions from crossing into the interpreter.

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "py/python.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// Sets `type(message)` as the pending exception.
Raised raise(PyObject* type, std::string_view message) noexcept;
// Sets `type(*args)` as the pending exception; `args` must be a tuple. The instance
// is made by calling the class, so subclasses and Python-side overrides behave.
Raised raise_args(PyObject* type, Ref args) noexcept;
// Sets `type(message)` with the pending exception (which must exist) as its
// __cause__, like `raise type(message) from exc`.
Raised raise_from_current(PyObject* type, std::string_view message) noexcept;

Raised type_error(std::string_view message) noexcept;
Raised value_error(std::string_view message) noexcept;
Raised overflow_error(std::string_view message) noexcept;
Raised runtime_error(std::string_view message) noexcept;
// For failures of our own code (the binding layer's internal error).
Raised system_error(std::string_view message) noexcept;

// Takes the pending exception out of the interpreter (empty when none is set).
Ref take_exception() noexcept;
// Makes `exc` (an exception instance) the pending exception again.
void restore_exception(Ref exc) noexcept;
// "ValueError: bad thing" for the pending exception, which stays pending; "" when
// none is set.
std::string describe_current() noexcept;

// A new exception class named `dotted_name` ("module.Name") deriving from `base`
// (Exception when null), with `doc` as its docstring.
Ref new_exception_class(const char* dotted_name, const char* doc, PyObject* base) noexcept;

// Turns a C++ exception that reached the binding edge into a Python one.
void set_from_cpp_exception(std::exception_ptr e) noexcept;

// Runs `fn` and stops any C++ exception at this edge: std::bad_alloc becomes
// MemoryError, anything else SystemError, and the usual error value of the C API is
// returned (null for pointers, the error of a Result, -1 for
// integers). Wrap every function the interpreter
// calls whose body may throw (allocation included).
template <class F>
auto guard(F&& fn) noexcept -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    try {
        return fn();
    } catch (...) {
        set_from_cpp_exception(std::current_exception());
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else if constexpr (std::is_same_v<R, Raised>) {
            return Raised{};
        } else if constexpr (std::is_constructible_v<R, Unexpected<Raised>>) {
            return R(fail());
        } else if constexpr (std::is_void_v<R>) {
            return;
        } else {
            return static_cast<R>(-1);
        }
    }
}

}  // namespace corvane::py
