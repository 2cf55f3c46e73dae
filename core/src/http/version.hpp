#pragma once
// HttpVersion: HTTP/1.0 or HTTP/1.1, the only two versions this system speaks.
// `HttpVersion::Http10` and `HttpVersion::Http11` convert to it implicitly, so
// `v == HttpVersion::Http11` and `switch (v.kind())` both read naturally.

#include <cstdint>
#include <string_view>

#include "util/format.hpp"
#include "util/result.hpp"

namespace corvane::http {

enum class HttpVersionError : std::uint8_t {
    Unsupported,
};

// "unsupported HTTP version".
std::string_view message(HttpVersionError e) noexcept;

class HttpVersion {
public:
    enum Kind : std::uint8_t { Http10 = 0, Http11 = 1 };

    constexpr HttpVersion(Kind kind) noexcept : kind_(kind) {}

    // Exactly "HTTP/1.0" or "HTTP/1.1"; nothing else (case and spaces matter).
    static Result<HttpVersion, HttpVersionError> parse(std::string_view text) noexcept;

    constexpr Kind kind() const noexcept { return kind_; }
    // 0 for HTTP/1.0, 1 for HTTP/1.1.
    constexpr std::uint8_t as_byte() const noexcept { return static_cast<std::uint8_t>(kind_); }
    // "HTTP/1.0" or "HTTP/1.1"; always 8 bytes.
    constexpr std::string_view as_str() const noexcept {
        return kind_ == Http10 ? std::string_view("HTTP/1.0") : std::string_view("HTTP/1.1");
    }

    friend constexpr bool operator==(HttpVersion, HttpVersion) = default;

private:
    Kind kind_;
};

}  // namespace corvane::http

template <>
struct corvane::util::FormatAs<corvane::http::HttpVersionError> : corvane::util::FormatByMessage {};
template <>
struct corvane::util::FormatAs<corvane::http::HttpVersion>
    : corvane::util::FormatBy<&corvane::http::HttpVersion::as_str> {};
