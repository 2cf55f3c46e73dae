#pragma once
// Method: a validated HTTP method token, kept byte for byte ("get" and "GET" are two
// different methods).

#include <cstdint>
#include <string>
#include <string_view>

#include "util/format.hpp"
#include "util/result.hpp"

namespace corvane::http {

enum class MethodError : std::uint8_t {
    Empty,
    InvalidCharacters,
};

// "method must not be empty", "method contains invalid characters".
std::string_view message(MethodError e) noexcept;

namespace method {
// False for the empty text; otherwise whether every byte is an RFC 9110 tchar.
bool is_http_token(std::string_view text) noexcept;
}  // namespace method

class Method {
public:
    // Copies `text` when it is a non-empty token; letter case is kept.
    static Result<Method, MethodError> create(std::string_view text);

    static Method get() { return Method("GET"); }
    static Method put() { return Method("PUT"); }
    static Method head() { return Method("HEAD"); }
    static Method post() { return Method("POST"); }
    static Method patch() { return Method("PATCH"); }
    static Method delete_() { return Method("DELETE"); }

    const std::string& as_str() const noexcept { return text_; }

    friend bool operator==(const Method&, const Method&) = default;

private:
    explicit Method(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace corvane::http

template <>
struct corvane::util::FormatAs<corvane::http::MethodError> : corvane::util::FormatByMessage {};
template <>
struct corvane::util::FormatAs<corvane::http::Method>
    : corvane::util::FormatBy<&corvane::http::Method::as_str> {};
