#include "util/utf8.hpp"

namespace corvane::util::utf8 {

namespace {

// What a lead byte allows: the sequence length (0 for a byte that cannot lead one) and
// the range of the second byte, which rules out overlongs, surrogates and values above
// U+10FFFF in one place.
struct Lead {
    std::size_t len;
    unsigned char lo, hi;
};

constexpr Lead lead_of(unsigned char b0) noexcept {
    Lead lead{0, 0x80, 0xBF};
    if (b0 < 0x80) {
        lead.len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        lead.len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        lead.len = 3;
        if (b0 == 0xE0) lead.lo = 0xA0;
        if (b0 == 0xED) lead.hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        lead.len = 4;
        if (b0 == 0xF0) lead.lo = 0x90;
        if (b0 == 0xF4) lead.hi = 0x8F;
    }
    return lead;
}

// How many bytes from `pos` fit the sequence their lead byte begins: lead.len for a
// whole one, fewer where a byte does not fit or the input ends.
std::size_t fitting(std::string_view s, std::size_t pos, const Lead& lead) noexcept {
    std::size_t n = 1;
    for (; n < lead.len && pos + n < s.size(); ++n) {
        const auto b = static_cast<unsigned char>(s[pos + n]);
        const unsigned char lo = n == 1 ? lead.lo : 0x80;
        const unsigned char hi = n == 1 ? lead.hi : 0xBF;
        if (b < lo || b > hi) break;
    }
    return n;
}

}  // namespace

std::optional<char32_t> decode_next(std::string_view s, std::size_t& pos) noexcept {
    if (pos >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return static_cast<char32_t>(b0);
    }
    const Lead lead = lead_of(b0);
    if (lead.len == 0 || fitting(s, pos, lead) != lead.len) return std::nullopt;
    static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t cp = b0 & kLeadMask[lead.len];
    for (std::size_t i = 1; i < lead.len; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += lead.len;
    return cp;
}

std::optional<Fault> find_fault(std::string_view bytes, std::size_t from) noexcept {
    std::size_t pos = from;
    while (pos < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[pos]);
        // Fast path over ASCII runs.
        if (b0 < 0x80) {
            ++pos;
            continue;
        }
        const Lead lead = lead_of(b0);
        if (lead.len == 0) return Fault{pos, 1, false};
        const std::size_t n = fitting(bytes, pos, lead);
        if (n != lead.len) return Fault{pos, n, pos + n == bytes.size()};
        pos += n;
    }
    return std::nullopt;
}

std::string to_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (auto fault = find_fault(bytes, pos)) {
        out.append(bytes.substr(pos, fault->offset - pos));
        out += "\xEF\xBF\xBD";
        pos = fault->offset + fault->length;
    }
    out.append(bytes.substr(pos));
    return out;
}

bool is_valid(std::string_view bytes) noexcept { return !find_fault(bytes); }

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace corvane::util::utf8
