#pragma once
// Why a request target could not be confined. The numbering is part of the
// interface: 0..5 mean the target is not readable as a path (answered 400 by the
// static file service), 6..15 a readable path that is refused (403). Resolution
// under the pinned root reuses 10, 14 and 15.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/format.hpp"

namespace corvane::path {

enum class PathRejection : std::uint8_t {
    EmptyPath = 0,
    PathTooLong = 1,
    UnsupportedUriForm = 2,
    MalformedPercentEncoding = 3,
    InvalidUtf8 = 4,
    NulByte = 5,
    AbsolutePath = 6,  // defined for callers; the parser never produces it
    TraversalDenied = 7,
    CurrentComponent = 8,
    SeparatorAmbiguity = 9,
    DotfileDenied = 10,
    WindowsPrefixDenied = 11,
    WindowsReservedNameDenied = 12,
    WindowsAlternateStreamDenied = 13,
    SymlinkDenied = 14,
    RootEscapeDenied = 15,
};

inline constexpr std::size_t kPathRejectionCount = 16;

// The display text, e.g. "parent component (..)".
std::string_view message(PathRejection r) noexcept;

// The snake_case reason code, e.g. "traversal_denied"; also the reason's name.
std::string_view code(PathRejection r) noexcept;

}  // namespace corvane::path

template <>
struct corvane::util::FormatAs<corvane::path::PathRejection> : corvane::util::FormatByMessage {};
