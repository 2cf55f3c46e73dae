#pragma once
// The framing every accepted request head must have, checked the same way wherever a
// target sees heads (the parser alone, the whole connection): values without CR, LF or
// NUL; either exactly one transfer coding, chunked, in HTTP/1.1, or content-length
// values that are all the same number, never both.

#include <cstdint>
#include <optional>
#include <string_view>

#include "check.hpp"
#include "engine/request_head.hpp"
#include "util/ascii.hpp"
#include "util/decimal.hpp"

namespace corvane::fuzz {

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Framing {
    bool chunked = false;
    std::optional<std::uint64_t> length;  // the content-length, when there is one
};

inline Framing check_framing(const engine::RequestHead& head) {
    const auto& h = head.headers();
    for (auto f : h) {
        FUZZ_CHECK(!f.name.empty());
        for (unsigned char c : f.value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    }
    Framing out;
    out.chunked = h.contains("transfer-encoding");
    const auto lengths = h.all("content-length");
    FUZZ_CHECK(!(out.chunked && !lengths.empty()));
    if (out.chunked) {
        FUZZ_CHECK(head.version() == engine::HttpVersion::Http11);
        // Exactly one coding over all fields, and it is chunked.
        std::size_t codings = 0;
        for (auto v : h.all("transfer-encoding")) {
            std::string_view rest = v;
            while (true) {
                auto comma = rest.find(',');
                auto item = trim(rest.substr(0, comma));
                if (!item.empty()) {
                    ++codings;
                    FUZZ_CHECK(util::ascii::iequals(item, "chunked"));
                }
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        FUZZ_CHECK(codings == 1);
    }
    // Repeated lengths are the same number (leading zeros aside), and it fits in 64 bits.
    for (auto v : lengths) {
        const auto t = trim(v);
        FUZZ_CHECK(!t.empty());
        for (char c : t) FUZZ_CHECK(c >= '0' && c <= '9');
        const auto n = util::parse_unsigned_decimal(t);
        FUZZ_CHECK(n.has_value());
        if (out.length) FUZZ_CHECK(*out.length == *n);
        out.length = n;
    }
    return out;
}

}  // namespace corvane::fuzz
