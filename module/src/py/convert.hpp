#pragma once
// Conversions between Python objects and C++ values.
//
// From Python: each takes the object and the argument it came from, so a refusal
// reads like the interpreter's own: "parse_method() argument 'value' must be str,
// not int". `str` and `bool` are strict (no str(), no truthiness); unsigned integers
// take anything with __index__ and raise OverflowError outside their range.
//
// To Python: each returns a new reference, empty with an exception set on failure.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "py/python.hpp"
#include "py/ref.hpp"

namespace corvane::py {

// Where a value came from, for error messages: `fn` is the callable's name as users
// write it ("parse_method", "Method", "resolve"), `arg` the parameter's name.
struct ArgName {
    const char* fn;
    const char* arg;
};

// The name a user knows a type by: "int", "Method", "pathlib.PosixPath".
std::string type_display_name(PyTypeObject* type);

// TypeError "{fn}() argument '{arg}' must be {expected}, not {type of got}".
Raised bad_argument(ArgName where, std::string_view expected, PyObject* got) noexcept;

// A `str` (subclasses too), as UTF-8 that lives as long as `o`. A str holding lone
// surrogates cannot be UTF-8 and raises UnicodeEncodeError.
Result<std::string_view> to_str(PyObject* o, ArgName where) noexcept;
// None gives nullopt, a str its text, anything else TypeError.
Result<std::optional<std::string_view>> to_str_or_none(PyObject* o, ArgName where) noexcept;
// Only True and False.
Result<bool> to_bool(PyObject* o, ArgName where) noexcept;
// int, or float; other types raise TypeError.
Result<double> to_double(PyObject* o, ArgName where) noexcept;

// The integer value of `o` (anything with __index__) as an unsigned type:
// OverflowError when negative or too large.
Result<std::uint64_t> to_u64(PyObject* o, ArgName where) noexcept;

template <std::unsigned_integral U>
Result<U> to_unsigned(PyObject* o, ArgName where) noexcept {
    auto v = to_u64(o, where);
    if (!v) return fail();
    if (*v > std::numeric_limits<U>::max()) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return fail();
    }
    return static_cast<U>(*v);
}

// The object itself when it is an instance of `type` (or a subclass); TypeError
// naming the type otherwise.
Result<PyObject*> to_instance(PyObject* o, PyTypeObject* type, ArgName where) noexcept;

// --- to Python -------------------------------------------------------------------

// A str from UTF-8; UnicodeDecodeError when `text` is not UTF-8.
Ref str(std::string_view text) noexcept;
// A str for a message: bytes that are not UTF-8 become U+FFFD instead of failing.
Ref str_lossy(std::string_view text) noexcept;
Ref bytes(std::string_view data) noexcept;
Ref boolean(bool value) noexcept;
Ref integer(std::uint64_t value) noexcept;
Ref integer(std::int64_t value) noexcept;
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, std::uint64_t> &&
             !std::same_as<I, std::int64_t>)
Ref integer(I value) noexcept {
    if constexpr (std::is_signed_v<I>) {
        return integer(static_cast<std::int64_t>(value));
    } else {
        return integer(static_cast<std::uint64_t>(value));
    }
}
Ref floating(double value) noexcept;
// hash() of a bytes object holding exactly `data`: the interpreter's own keyed hash,
// for values whose hash peers must not be able to predict. -1 with an exception set
// on failure.
Py_hash_t bytes_hash(std::string_view data) noexcept;
// None or a str.
Ref str_or_none(const std::optional<std::string_view>& text) noexcept;

// A tuple of the given items, taking new references of its own; empty (with the
// items' exception still set) when any item is empty.
template <class... R>
    requires(std::same_as<std::remove_cvref_t<R>, Ref> && ...)
Ref tuple(const R&... items) noexcept {
    if ((!items || ...)) return {};
    return Ref::steal(PyTuple_Pack(sizeof...(items), items.get()...));
}

// A new list of `item(x)` (a Ref) for each x of `items`, in order; empty (with the
// item's exception still set) when any item is empty. `items` has size() or len().
template <class Range, class Item>
Ref list_of(const Range& items, Item&& item) {
    std::size_t count = 0;
    if constexpr (requires { items.size(); }) {
        count = items.size();
    } else {
        count = items.len();
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return {};
    Py_ssize_t i = 0;
    for (const auto& x : items) {
        Ref value = item(x);
        if (!value) return {};
        PyList_SET_ITEM(list.get(), i++, value.release());
    }
    return list;
}

// A new dict of text(name) -> text(value) for each (name, value) of `pairs`, a later
// name replacing an earlier one; empty (with the exception set) when a conversion or
// an insert fails.
template <class Pairs, class Text>
Ref dict_of(const Pairs& pairs, Text&& text) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (const auto& [name, value] : pairs) {
        Ref k = text(name);
        Ref v = text(value);
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
    }
    return dict;
}

}  // namespace corvane::py
