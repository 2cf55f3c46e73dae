#pragma once
// Strict UTF-8: shortest form only, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util::utf8 {

// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid(std::string_view bytes) noexcept;

// Decodes the scalar value starting at `pos` and advances `pos` past it.
// On malformed input (or `pos` at the end) returns nullopt and leaves `pos` unchanged.
std::optional<char32_t> decode_next(std::string_view s, std::size_t& pos) noexcept;

// Appends the UTF-8 form of scalar value `c` (must not be a surrogate or above U+10FFFF).
void append(std::string& out, char32_t c);

}  // namespace corvane::util::utf8
