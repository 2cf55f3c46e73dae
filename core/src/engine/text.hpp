#pragma once
// Small text helpers of the HTTP/1.1 engine: optional whitespace, comma-separated
// lists and decimal lengths as header values carry them.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/ascii.hpp"

namespace corvane::engine::text {

// Without leading and trailing spaces and tabs (the OWS of header values).
constexpr std::string_view trim_ows(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls f for every element of a comma-separated list, trimmed, empty ones included
// (a caller that must refuse them can; `has_token` skips them).
template <class F>
constexpr void for_each_element(std::string_view list, F&& f) {
    for (;;) {
        const auto comma = list.find(',');
        f(trim_ows(list.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// Whether a comma-separated list holds `token` (ASCII case-insensitively).
constexpr bool has_token(std::string_view list, std::string_view token) noexcept {
    bool found = false;
    for_each_element(list, [&](std::string_view t) {
        found = found || (!t.empty() && util::ascii::iequals(t, token));
    });
    return found;
}

// A decimal length with optional surrounding OWS; nothing else.
// No "+" (unlike util::parse_unsigned_decimal): framing must not be read two ways.
inline std::optional<std::uint64_t> parse_length(std::string_view s) noexcept {
    s = trim_ows(s);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace corvane::engine::text
