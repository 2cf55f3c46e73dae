/*
 * Accepts as a method whatever non-empty token text it is given, not a fixed list of methods, and
 * keeps its letter case.
 */
#include "http/method.hpp"

#include "util/ascii.hpp"

namespace corvane::http {

std::string_view message(MethodError e) noexcept {
    switch (e) {
        case MethodError::Empty: return "method must not be empty";
        case MethodError::InvalidCharacters: return "method contains invalid characters";
    }
    return "method contains invalid characters";
}

namespace method {
bool is_http_token(std::string_view text) noexcept {
    return !text.empty() && util::ascii::all_token_chars(text);
}
}  // namespace method

Result<Method, MethodError> Method::create(std::string_view text) {
    // Tested apart because all_token_chars accepts empty text; it also gets its own error.
    if (text.empty()) return err(MethodError::Empty);
    if (!util::ascii::all_token_chars(text)) return err(MethodError::InvalidCharacters);
    return Method(std::string(text));
}

}  // namespace corvane::http
