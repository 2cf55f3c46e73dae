/*
 * Classifies code points as white space and searches or trims UTF-8 text with that test. Decoding
 * only runs forward, so trimming the tail first looks back for the byte where the last character
 * starts. Malformed bytes count as ordinary text and stop the trim at either end.
 */
#include "util/whitespace.hpp"

#include "util/utf8.hpp"

namespace corvane::util {

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool contains_white_space(std::string_view utf8) noexcept {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        if (auto c = util::utf8::decode_next(utf8, pos)) {
            if (is_white_space(*c)) return true;
        } else {
            // decode_next leaves pos alone on malformed input, so without this step the loop would
            // never end.
            ++pos;
        }
    }
    return false;
}

namespace {

// Length of the White_Space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const auto b = static_cast<unsigned char>(s[end - len]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking back
        std::size_t pos = end - len;
        auto c = util::utf8::decode_next(s, pos);
        // For U+3000 (E3 80 80) two continuation bytes are passed and 3 is returned. The pos ==
        // end test rejects a space followed by a stray 80, where decoding stops one byte short.
        return (c && pos == end && is_white_space(*c)) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view utf8) noexcept {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        std::size_t pos = begin;
        auto c = util::utf8::decode_next(utf8, pos);
        if (!c || !is_white_space(*c)) break;
        begin = pos;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        const std::size_t len = white_space_before(utf8, end);
        if (len == 0 || len > end - begin) break;
        end -= len;
    }
    return utf8.substr(begin, end - begin);
}

}  // namespace corvane::util
