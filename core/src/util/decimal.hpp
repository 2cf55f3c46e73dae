#pragma once
// Unsigned decimal numbers in header values: byte ranges, content lengths checked
// after framing, a client response's content-length.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::util {

// One or more ASCII digits and nothing else, at most 2^64 - 1.
constexpr std::optional<std::uint64_t> parse_digits(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// parse_digits after an optional leading "+". Lenient on the sign because the value
// never frames a message: request framing uses engine::text::parse_length, which
// refuses "+".
constexpr std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_digits(text);
}

}  // namespace corvane::util
