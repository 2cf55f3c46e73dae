#pragma once
// Unsigned decimal numbers read from header values we produced or received as data
// (a planned content-length, a client response's content-length).

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::util {

// Digits with an optional leading "+"; nothing else, and nothing above u64. Lenient on
// the sign because the value is only reported, never used to frame a message: request
// framing uses engine::text::parse_length, which refuses "+".
constexpr std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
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

}  // namespace corvane::util
