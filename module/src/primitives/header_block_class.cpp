/*
 * Turns Python sequences of (str, str) tuples into a core header block and exposes that block as a
 * Python class. Input passes two stages: read_pair copies the text of each tuple into HeaderPairs,
 * then header_block_from_pairs pushes the pairs into a block, which may refuse one. The two
 * sequence readers share read_pair but report its faults differently, one in detail and one with a
 * single message. The lookup methods parse their one argument through a shared template and then
 * read the wrapped block, which no method here changes after construction. Failures travel as a
 * pending Python exception together with a null pointer or an error result.
 */
#include "primitives/header_block_class.hpp"

#include <fmt/format.h>

#include "exceptions.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"

namespace corvane::native {

using http::HeaderBlock;
using http::HeaderValue;

namespace {

// Raised means a Python exception is already pending; the other faults leave it to the caller to
// choose and raise one.
enum class PairFault { None, NotTuple, Length, NotStr, Raised };

// Appends `item` when it is a tuple of exactly two str.
PairFault read_pair(PyObject* item, HeaderPairs& out) {
    // The tuple check has to come first, because the PyTuple_GET_SIZE and PyTuple_GET_ITEM macros
    // do not check the type. Tuple subclasses, such as named tuples, pass.
    if (!PyTuple_Check(item)) return PairFault::NotTuple;
    if (PyTuple_GET_SIZE(item) != 2) return PairFault::Length;
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(name) || !PyUnicode_Check(value)) return PairFault::NotStr;
    Py_ssize_t name_len = 0, value_len = 0;
    // The returned buffer belongs to the str object, so the text is copied below. The conversion
    // fails, with an exception set, for a str that has no UTF-8 form, such as one holding a lone
    // surrogate.
    const char* n = PyUnicode_AsUTF8AndSize(name, &name_len);
    if (!n) return PairFault::Raised;
    const char* v = PyUnicode_AsUTF8AndSize(value, &value_len);
    if (!v) return PairFault::Raised;
    // Explicit lengths keep text with embedded NUL characters whole. Appending comes after both
    // conversions, so a faulty item leaves `out` as it was.
    out.emplace_back(std::string(n, static_cast<std::size_t>(name_len)),
                     std::string(v, static_cast<std::size_t>(value_len)));
    return PairFault::None;
}

std::string type_of(PyObject* o) { return py::type_display_name(Py_TYPE(o)); }

}  // namespace

py::Result<HeaderPairs> pairs_from_sequence(PyObject* seq, py::ArgName where,
                                            const char* str_message) noexcept {
    // A str is itself a sequence of one-character strs and would pass PySequence_Check, so it is
    // turned away by name here and in the next test.
    if (PyUnicode_Check(seq) && str_message) return err(py::type_error(str_message));
    if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
        return err(py::bad_argument(where, "a sequence of (str, str) tuples", seq));
    }
    return py::guard([&]() -> py::Result<HeaderPairs> {
        // PySequence_Fast gives back a list or tuple itself and copies other sequences into a new
        // list. `fast` owns that reference, and the item pointers below are borrowed from it, so
        // it must live until the loop ends.
        py::Ref fast = py::Ref::steal(PySequence_Fast(seq, "expected a sequence"));
        if (!fast) return py::fail();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
        PyObject** items = PySequence_Fast_ITEMS(fast.get());
        HeaderPairs pairs;
        pairs.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = items[i];
            // The first faulty item ends the read and the pairs gathered so far are dropped. For
            // [("a", "b"), ("c",)] the second item has length 1, so the caller gets ValueError
            // "expected tuple of length 2, but got tuple of length 1".
            switch (read_pair(item, pairs)) {
                case PairFault::None:
                    break;
                case PairFault::NotTuple:
                    return err(py::type_error(
                        fmt::format("{}() argument '{}' item {} must be a (str, str) tuple, "
                                    "not {}",
                                    where.fn, where.arg, i, type_of(item))));
                case PairFault::Length:
                    return err(py::value_error(
                        fmt::format("expected tuple of length 2, but got tuple of length {}",
                                    PyTuple_GET_SIZE(item))));
                case PairFault::NotStr:
                    return err(py::type_error(fmt::format(
                        "{}() argument '{}' item {} must be a (str, str) tuple, not ({}, {})",
                        where.fn, where.arg, i, type_of(PyTuple_GET_ITEM(item, 0)),
                        type_of(PyTuple_GET_ITEM(item, 1)))));
                // The UTF-8 conversion has already set its own exception, so it is passed on
                // unchanged.
                case PairFault::Raised:
                    return py::fail();
            }
        }
        return pairs;
    });
}

py::Result<HeaderPairs> headers_from_list(PyObject* headers, py::ArgName where) noexcept {
    if (!headers || headers == Py_None) return HeaderPairs{};
    // Stricter than pairs_from_sequence: a tuple of pairs is refused here although the other
    // reader takes it.
    if (!PyList_Check(headers)) return err(py::bad_argument(where, "list or None", headers));
    return py::guard([&]() -> py::Result<HeaderPairs> {
        HeaderPairs pairs;
        pairs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(headers)));
        // The size is read again on each turn, so the index is checked against the list's current
        // length.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(headers); ++i) {
            if (read_pair(PyList_GET_ITEM(headers, i), pairs) != PairFault::None) {
                // Whatever was wrong with the element, the caller hears one thing.
                PyErr_Clear();
                // Only a failed UTF-8 conversion leaves an exception pending; for the other faults
                // the clear above has nothing to do.
                return err(raise(Exc::RequestValidationError,
                                 "headers must be a list of (name, value) tuples",
                                 "invalid_headers"));
            }
        }
        return pairs;
    });
}

py::Result<HeaderBlock> header_block_from_pairs(const HeaderPairs& pairs) noexcept {
    return py::guard([&]() -> py::Result<HeaderBlock> {
        HeaderBlock block;
        for (const auto& [name, value] : pairs) {
            // The block judges each field as it is pushed. The first refusal discards the partly
            // filled block, so callers get a block with all the pairs or none.
            auto pushed = block.push_str(name, value);
            if (!pushed) {
                return err(raise(Exc::HeaderError, http::message(pushed.error()),
                                 "invalid_header"));
            }
        }
        return block;
    });
}

namespace {

const HeaderBlock& block_of(PyObject* self) noexcept { return kHeaderBlock.unwrap(self); }

constexpr py::Param kNewParams[] = {{"fields"}};
constexpr py::Signature kNew{"HeaderBlock", kNewParams};

// Builds an instance of `type`, the class Python was asked to construct. Both arguments and fields
// are checked before the object is made, so a failed call leaves no half-built object behind.
PyObject* header_block_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    py::Args a;
    if (!kNew.parse(args, kwargs, a)) return nullptr;
    return py::guard([&]() -> PyObject* {
        HeaderPairs pairs;
        PyObject* fields = a.get(0);
        // HeaderBlock() and HeaderBlock(None) both leave `pairs` empty and so give an empty block.
        // Without a str_message, a str argument gets the usual error text that names the argument.
        if (fields && fields != Py_None) {
            auto read = pairs_from_sequence(fields, a.where(0));
            if (!read) return nullptr;
            pairs = std::move(*read);
        }
        auto block = header_block_from_pairs(pairs);
        if (!block) return nullptr;
        return py::Class<HeaderBlock>::make(type, std::move(*block)).release();
    });
}

// The lookups take one `name`, by position or keyword; it is never validated.
constexpr py::Param kNameParam[] = {{"name", py::required}};

// The signature is a template parameter, so each lookup parses against its own name. The returned
// view outlives the local `a`, so it relies on the text of the argument object, which the caller
// keeps alive for the length of the call.
template <const py::Signature& S>
py::Result<std::string_view> name_arg(PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) noexcept {
    py::Args a;
    if (!S.parse(args, nargs, kwnames, a)) return py::fail();
    return a.str(0);
}

// These are used as reference template arguments, which need objects with static storage, so they
// cannot become locals of the functions below.
constexpr py::Signature kGetAll{"get_all", kNameParam};
constexpr py::Signature kGetFirst{"get_first", kNameParam};
constexpr py::Signature kGetUnique{"get_unique", kNameParam};
constexpr py::Signature kContains{"contains", kNameParam};

PyObject* get_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    auto name = name_arg<kGetAll>(args, nargs, kwnames);
    if (!name) return nullptr;
    return py::guard([&]() -> PyObject* {
        // The pointers refer to values inside the block, so they are used only within this call,
        // while `self` keeps the block alive.
        std::vector<const HeaderValue*> values = block_of(self).get_all(*name);
        return py::list_of(values, [](const HeaderValue* v) { return py::str(v->as_str()); })
            .release();
    });
}

PyObject* get_first(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    auto name = name_arg<kGetFirst>(args, nargs, kwnames);
    if (!name) return nullptr;
    const HeaderValue* value = block_of(self).get_first(*name);
    return value ? py::str(value->as_str()).release() : py::none().release();
}

// There are three outcomes: an error result raises the duplicate-header exception, a null pointer
// inside a good result gives None, and otherwise the single value comes back as str. Hence the two
// levels of dereferencing.
PyObject* get_unique(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    auto name = name_arg<kGetUnique>(args, nargs, kwnames);
    if (!name) return nullptr;
    return py::guard([&]() -> PyObject* {
        auto value = block_of(self).get_unique(*name);
        if (!value) return raise_duplicate_header(value.error());
        return *value ? py::str((*value)->as_str()).release() : py::none().release();
    });
}

PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    auto name = name_arg<kContains>(args, nargs, kwnames);
    if (!name) return nullptr;
    return py::boolean(block_of(self).contains(*name)).release();
}

// A new list of new (name, value) tuples, in insertion order.
PyObject* snapshot(PyObject* self, PyObject*) noexcept {
    return py::list_of(block_of(self), [](const auto& field) {
               return py::tuple(py::str(field.name.as_str()), py::str(field.value.as_str()));
           })
        .release();
}

// Iterates over a snapshot list instead of the block. The iterator holds its own reference to the
// list, so dropping `list` on return is fine.
PyObject* header_block_iter(PyObject* self) noexcept {
    py::Ref list = py::Ref::steal(snapshot(self, nullptr));
    if (!list) return nullptr;
    return PyObject_GetIter(list.get());
}

Py_ssize_t header_block_length(PyObject* self) noexcept {
    return static_cast<Py_ssize_t>(block_of(self).len());
}

PyObject* get_len(PyObject* self, void*) noexcept {
    return py::integer(block_of(self).len()).release();
}

PyObject* get_is_empty(PyObject* self, void*) noexcept {
    return py::boolean(block_of(self).is_empty()).release();
}

PyObject* header_block_repr(PyObject* self) noexcept {
    return py::guard([&] {
        return py::str(fmt::format("HeaderBlock(len={})", block_of(self).len())).release();
    });
}

// These flags must match functions taking (args, nargs, kwnames); the interpreter picks the
// calling convention from them, not from the C++ type that the cast hides.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The Python method `iter` is bound to snapshot, so it returns a list, not an iterator.
PyMethodDef kMethods[] = {
    {"get_all", py::cfunc(get_all), kFast, "get_all($self, name)\n--\n\n"},
    {"get_first", py::cfunc(get_first), kFast, "get_first($self, name)\n--\n\n"},
    {"get_unique", py::cfunc(get_unique), kFast, "get_unique($self, name)\n--\n\n"},
    {"contains", py::cfunc(contains), kFast, "contains($self, name)\n--\n\n"},
    {"iter", snapshot, METH_NOARGS, "iter($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"len", get_len, nullptr, nullptr, nullptr},
    {"is_empty", get_is_empty, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no sq_contains slot, so Python's `in` operator falls back on iteration and compares its
// operand with whole (name, value) tuples; a test by name goes through the contains method.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&header_block_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_iter, reinterpret_cast<void*>(&header_block_iter)},
    {Py_sq_length, reinterpret_cast<void*>(&header_block_length)},
    {Py_tp_repr, reinterpret_cast<void*>(&header_block_repr)},
    {0, nullptr},
};

}  // namespace

// The doc text begins with a signature closed by "--" and a blank line, the form from which
// CPython fills __text_signature__.
py::Class<PyHeaderBlock> kHeaderBlock{
    {"builtins.HeaderBlock", "HeaderBlock(fields=None)\n--\n\n", kSlots}};

}  // namespace corvane::native
