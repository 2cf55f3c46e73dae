/*
 * Undoes percent encoding in one pass and requires the result to be UTF-8. Output is not scanned
 * again, so "%252e" becomes "%2e", not ".".
 */
#include "path/decode.hpp"

#include "util/utf8.hpp"

namespace corvane::path::decode {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::string, PathRejection> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Counts the "%" itself: "a%4" has two bytes left at the sign and is refused.
        if (text.size() - i < 3) return err(PathRejection::MalformedPercentEncoding);
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return err(PathRejection::MalformedPercentEncoding);
        const int byte = hi * 16 + lo;
        if (byte == 0) return err(PathRejection::NulByte);
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    // Checked on the whole result, since one character may span several escapes, as in "%C3%A9".
    if (!util::utf8::is_valid(out)) return err(PathRejection::InvalidUtf8);
    return out;
}

}  // namespace corvane::path::decode
