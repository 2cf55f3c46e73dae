/*
 * Stores headers as a flat list of pairs and turns Python objects into native header maps and
 * bytes. A dict is walked entry by entry, each key and value checked and copied, and stored
 * through the same set that other callers use, so the one-value-per-name rule is kept in one
 * place. The converters touch Python objects throughout and so need the GIL. The first bad item
 * ends a conversion, and the partly filled result is dropped.
 */
#include "server/header_map.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "py/convert.hpp"
#include "py/errors.hpp"

namespace corvane::native {

// Scans from the front, so the cost grows with the number of entries. A replaced value keeps its
// place: setting a=1, b=2, a=3 leaves a=3, b=2.
void HeaderMap::set(std::string name, std::string value) {
    for (auto& [k, v] : entries_) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into the vector: a later set may overwrite the text or, by appending, move the
// entries and leave the pointer dangling.
const std::string* HeaderMap::find(std::string_view name) const noexcept {
    for (const auto& [k, v] : entries_) {
        if (k == name) return &v;
    }
    return nullptr;
}

py::Ref HeaderMap::to_dict() const noexcept {
    return py::dict_of(entries_, [](const std::string& text) { return py::str_lossy(text); });
}

namespace {

py::Raised bad_entry(py::ArgName where, const char* what, PyObject* got) noexcept {
    return py::guard([&] {
        return py::type_error(
            fmt::format("{}() argument '{}' must be dict[str, str], found a {} of type {}",
                        where.fn, where.arg, what, py::type_display_name(Py_TYPE(got))));
    });
}

}  // namespace

py::Result<HeaderMap> header_map_from_dict(PyObject* o, py::ArgName where) noexcept {
    return py::guard([&]() -> py::Result<HeaderMap> {
        if (!PyDict_Check(o)) return err(py::bad_argument(where, "dict[str, str]", o));
        HeaderMap map;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        // PyDict_Next lends its references, so both texts are copied into the map instead of being
        // kept as views.
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) return err(bad_entry(where, "key", key));
            if (!PyUnicode_Check(value)) return err(bad_entry(where, "value", value));
            auto k = py::to_str(key, where);
            if (!k) return py::fail();
            auto v = py::to_str(value, where);
            if (!v) return py::fail();
            map.set(std::string(*k), std::string(*v));
        }
        return map;
    });
}

py::Result<HeaderMap> header_map_from_optional(PyObject* o, py::ArgName where) noexcept {
    if (o == nullptr || o == Py_None) return HeaderMap{};
    return header_map_from_dict(o, where);
}

py::Result<Bytes> bytes_from_object(PyObject* o, py::ArgName where) noexcept {
    return py::guard([&]() -> py::Result<Bytes> {
        if (PyBytes_Check(o)) {
            return Bytes::copy_from(std::string_view(
                PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
        }
        // A str is itself a sequence and would pass the second test, hence its own check; an int
        // or a set fails the second.
        if (PyUnicode_Check(o) || !PySequence_Check(o)) {
            return err(py::bad_argument(where, "a sequence of integers 0 to 255", o));
        }
        // A list or tuple comes back as itself, anything else as a new list. The items are
        // borrowed from it, so this reference must outlive the loop.
        py::Ref items = py::Ref::steal(PySequence_Fast(o, "expected a sequence"));
        if (!items) return py::fail();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        PyObject** raw = PySequence_Fast_ITEMS(items.get());
        std::vector<std::uint8_t> out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // [72, 105] gives two bytes; [72, 256] fails at the second item and returns none.
            auto b = py::to_unsigned<std::uint8_t>(raw[i], where);
            if (!b) return py::fail();
            out.push_back(*b);
        }
        return Bytes(std::move(out));
    });
}

}  // namespace corvane::native
