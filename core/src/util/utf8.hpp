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

// The first ill-formed sequence at or after `from`: where it starts and its maximal
// subpart, the longest run that could still begin a well-formed sequence (one to three
// bytes). `truncated` when that run reaches the end of the input, i.e. more bytes
// could have completed it. nullopt when the rest is well-formed.
struct Fault {
    std::size_t offset;
    std::size_t length;
    bool truncated;
    friend bool operator==(const Fault&, const Fault&) = default;
};
std::optional<Fault> find_fault(std::string_view bytes, std::size_t from = 0) noexcept;

// `bytes` with each maximal subpart of an ill-formed sequence replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

// Appends the UTF-8 form of scalar value `c` (must not be a surrogate or above U+10FFFF).
void append(std::string& out, char32_t c);

}  // namespace corvane::util::utf8
