#pragma once
// Byte-level ASCII tests shared by the protocol code (engine, vocabulary, client):
// RFC 9110 token characters and ASCII-only case folding (other bytes never change).

#include <algorithm>
#include <string_view>

namespace corvane::util::ascii {

// tchar: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~
constexpr bool is_token_char(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// True when every byte is a token character (also for the empty text).
constexpr bool all_token_chars(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

constexpr char to_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Equal after mapping A-Z to a-z in both.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// `s` with A-Z mapped to a-z equals `lower` byte for byte (`lower` is not folded).
constexpr bool lowered_equals(std::string_view s, std::string_view lower) noexcept {
    return s.size() == lower.size() &&
           std::equal(s.begin(), s.end(), lower.begin(),
                      [](char x, char y) { return to_lower(x) == y; });
}

}  // namespace corvane::util::ascii
