#pragma once
// Ref: an owned (strong) reference to a Python object. Copying takes another
// reference, dropping releases it. Every operation on a non-empty Ref needs the GIL.

#include <utility>

#include "py/python.hpp"

namespace corvane::py {

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    // Takes over a new reference (the result of most C API calls); null stays empty.
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    // Takes a reference of its own to a borrowed object.
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }

    Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(const Ref& other) noexcept {
        Ref(other).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference to the caller (for returning to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    // Releases the held reference (if any) and keeps `o`, a new reference.
    void reset(PyObject* o = nullptr) noexcept { Ref(o).swap(*this); }
    void swap(Ref& other) noexcept { std::swap(obj_, other.obj_); }

    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.obj_ == b.obj_; }

private:
    explicit Ref(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// A new reference to None.
inline Ref none() noexcept { return Ref::borrow(Py_None); }

}  // namespace corvane::py
