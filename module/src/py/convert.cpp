/*
 * Carries values across the border between Python and C++. A conversion from Python tests the
 * object's type before reading it: a mismatch goes to bad_argument, which words the TypeError,
 * while a failing C API call leaves its own exception pending and becomes fail(). Conversions to
 * Python put the API's new reference into a Ref, so an empty Ref means an exception is set.
 * Callers must hold the GIL throughout.
 */
#include "py/convert.hpp"

#include <fmt/format.h>

#include "py/errors.hpp"

namespace corvane::py {

namespace {

// Null or non-str input yields `fallback` without touching the error state, so a caller whose
// lookup failed must clear that exception itself.
std::string utf8_or(PyObject* text, const char* fallback) {
    if (text && PyUnicode_Check(text)) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(text, &n)) return std::string(s, n);
        PyErr_Clear();
    }
    return fallback;
}

}  // namespace

std::string type_display_name(PyTypeObject* type) {
    Ref qualname = Ref::steal(PyType_GetQualName(type));
    std::string name = utf8_or(qualname.get(), type->tp_name);
    if (!qualname) PyErr_Clear();
    Ref module = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) PyErr_Clear();
    // A `__module__` that is missing or not a str becomes "" and drops the prefix. Decimal from
    // module "decimal" gives "decimal.Decimal"; int, from "builtins", stays "int".
    std::string mod = utf8_or(module.get(), "");
    if (mod.empty() || mod == "builtins" || mod == "__main__") return name;
    return mod + "." + name;
}

// Formatting may throw; the guard then leaves MemoryError or SystemError pending instead, so
// callers can wrap the result in err() either way.
Raised bad_argument(ArgName where, std::string_view expected, PyObject* got) noexcept {
    return guard([&] {
        std::string got_name = got == Py_None ? "None" : type_display_name(Py_TYPE(got));
        return type_error(fmt::format("{}() argument '{}' must be {}, not {}", where.fn,
                                      where.arg, expected, got_name));
    });
}

Result<std::string_view> to_str(PyObject* o, ArgName where) noexcept {
    if (!PyUnicode_Check(o)) return err(bad_argument(where, "str", o));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return fail();
    // The explicit length keeps embedded NULs: a three-character "a\0b" gives a view of size 3.
    return std::string_view(s, static_cast<std::size_t>(n));
}

Result<std::optional<std::string_view>> to_str_or_none(PyObject* o, ArgName where) noexcept {
    if (o == Py_None) return std::optional<std::string_view>();
    // Checked before to_str, whose own refusal would say "str" and hide that None is accepted.
    if (!PyUnicode_Check(o)) return err(bad_argument(where, "str or None", o));
    auto s = to_str(o, where);
    if (!s) return fail();
    return std::optional<std::string_view>(*s);
}

Result<bool> to_bool(PyObject* o, ArgName where) noexcept {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    return err(bad_argument(where, "bool", o));
}

Result<double> to_double(PyObject* o, ArgName where) noexcept {
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    // bool is a subclass of int, so True passes and gives 1.0.
    if (!PyLong_Check(o)) return err(bad_argument(where, "float", o));
    double v = PyLong_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return fail();
    return v;
}

Result<std::uint64_t> to_u64(PyObject* o, ArgName where) noexcept {
    if (!PyIndex_Check(o)) return err(bad_argument(where, "int", o));
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return fail();
    // Negative: "can't convert negative int to unsigned"; too large: "int too big to convert".
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error value 2^64-1 is also a legal result, so only a pending exception tells
    // 18446744073709551615 from a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail();
    return static_cast<std::uint64_t>(v);
}

Result<PyObject*> to_instance(PyObject* o, PyTypeObject* type, ArgName where) noexcept {
    if (PyObject_TypeCheck(o, type)) return o;
    // type_display_name may throw before bad_argument's own guard is entered, hence this outer
    // one.
    return err(guard([&] { return bad_argument(where, type_display_name(type), o); }));
}

Ref str(std::string_view text) noexcept {
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref str_lossy(std::string_view text) noexcept {
    return Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref bytes(std::string_view data) noexcept {
    return Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

Ref boolean(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }

Py_hash_t bytes_hash(std::string_view data) noexcept {
    Ref b = bytes(data);
    if (!b) return -1;
    // Never -1 on success, as Python reserves that hash value for errors.
    return PyObject_Hash(b.get());
}

Ref integer(std::uint64_t value) noexcept {
    return Ref::steal(PyLong_FromUnsignedLongLong(value));
}

Ref integer(std::int64_t value) noexcept { return Ref::steal(PyLong_FromLongLong(value)); }

Ref floating(double value) noexcept { return Ref::steal(PyFloat_FromDouble(value)); }

Ref str_or_none(const std::optional<std::string_view>& text) noexcept {
    return text ? str(*text) : none();
}

}  // namespace corvane::py
