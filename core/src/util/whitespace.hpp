#pragma once
// The Unicode White_Space property (25 code points), over UTF-8 text.

#include <string_view>

namespace corvane::util {

// U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t c) noexcept;

// True when any scalar value of `utf8` is White_Space. Malformed sequences are
// skipped byte by byte (they are not white space).
bool contains_white_space(std::string_view utf8) noexcept;

// `utf8` without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view utf8) noexcept;

}  // namespace corvane::util
