#pragma once
// The header maps of the Python server objects (name text to value text, one value
// per name, keys compared exactly) and the conversions of handler-supplied values
// that Response and the callback service share.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/convert.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"
#include "util/bytes.hpp"

namespace corvane::native {

// Keys are unique and compared byte for byte (letter case matters). Entries keep the
// order in which their keys first arrived; nothing relies on it.
class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;

    // Replaces the value of an equal key, or appends a new entry.
    void set(std::string name, std::string value);
    const std::string* find(std::string_view name) const noexcept;
    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

    // A new dict of str to str (GIL held); bytes that are not UTF-8 become U+FFFD.
    py::Ref to_dict() const noexcept;

private:
    std::vector<Entry> entries_;
};

// A dict (subclasses too) whose keys and values are all str; TypeError naming the
// argument otherwise. Nothing of the dict is kept.
py::Result<HeaderMap> header_map_from_dict(PyObject* o, py::ArgName where) noexcept;
// None (or an omitted argument, null) gives an empty map; otherwise as above.
py::Result<HeaderMap> header_map_from_optional(PyObject* o, py::ArgName where) noexcept;

// Bytes from a bytes object or any other sequence of integers 0 to 255; a str is
// refused with TypeError, an item outside 0 to 255 raises OverflowError.
py::Result<Bytes> bytes_from_object(PyObject* o, py::ArgName where) noexcept;

}  // namespace corvane::native
