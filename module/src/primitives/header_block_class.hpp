#pragma once
// HeaderBlock: an immutable, validated header block as a Python class, and the
// readers of (name, value) pair lists that the other classes share.

#include <string>
#include <utility>
#include <vector>

#include "http/header_block.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"

namespace corvane::native {

using PyHeaderBlock = http::HeaderBlock;

extern py::Class<PyHeaderBlock> kHeaderBlock;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// An optional list of (name, value) tuples of str, not yet validated as header
// fields. Omitted (null) or None give no pairs; anything but a list is the caller's
// argument error (TypeError naming `where`); an element that is not a tuple of
// exactly two str gives a pending RequestValidationError("headers must be a list of
// (name, value) tuples", "invalid_headers").
py::Result<HeaderPairs> headers_from_list(PyObject* headers, py::ArgName where) noexcept;

// A sequence (list, tuple, ...; not a str, mapping, set or generator) of tuples of
// two str, read whole. A str raises TypeError `str_message`, or the usual text naming
// `where` when that is null; a tuple of another length ValueError "expected tuple of
// length 2, but got tuple of length {}"; any other bad shape TypeError naming `where`.
py::Result<HeaderPairs> pairs_from_sequence(PyObject* seq, py::ArgName where,
                                            const char* str_message = nullptr) noexcept;

// The pairs as a new core block, appended in order; the first pair that is refused
// gives a pending HeaderError(message, "invalid_header").
py::Result<http::HeaderBlock> header_block_from_pairs(const HeaderPairs& pairs) noexcept;

}  // namespace corvane::native
