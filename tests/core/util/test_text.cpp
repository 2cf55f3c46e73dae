/*
 * Checks UTF-8 validation, decoding, fault reporting and lossy repair, then white-space detection,
 * search and trimming over the same encoding. The tables hold raw byte strings, and functions are
 * checked against one another where they must agree: validity against the absence of a fault,
 * decoding against appending. Broken bytes are reported with their place or replaced, while the
 * white-space functions treat them as ordinary content.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.hpp"
#include "util/whitespace.hpp"

using namespace std::string_view_literals;
namespace utf8 = corvane::util::utf8;
namespace unicode = corvane::util;

namespace {

// The rows use the sv suffix because a plain char pointer would end at a NUL byte, and "\0" would
// then test the empty string.
struct Utf8Case {
    std::string_view bytes;
    bool valid;
    const char* why;
};

TEST(Utf8, ValidationTable) {
    // Valid and invalid rows meet at the limits: ED 9F BF is U+D7FF and passes, while ED A0 80
    // would be the next value, a surrogate, and fails.
    const Utf8Case cases[] = {
        {""sv, true, "empty"},
        {"plain ascii"sv, true, "ascii"},
        {"\0"sv, true, "NUL is a scalar value"},
        {"\xC2\x80"sv, true, "U+0080, smallest two-byte"},
        {"\xDF\xBF"sv, true, "U+07FF"},
        {"\xE0\xA0\x80"sv, true, "U+0800, smallest three-byte"},
        {"\xED\x9F\xBF"sv, true, "U+D7FF, just below surrogates"},
        {"\xEE\x80\x80"sv, true, "U+E000, just above surrogates"},
        {"\xEF\xBF\xBF"sv, true, "U+FFFF"},
        {"\xF0\x90\x80\x80"sv, true, "U+10000, smallest four-byte"},
        {"\xF4\x8F\xBF\xBF"sv, true, "U+10FFFF, the maximum"},
        {"caf\xC3\xA9"sv, true, "mixed"},
        {"\x80"sv, false, "lone continuation byte"},
        {"\xBF"sv, false, "lone continuation byte (high)"},
        {"\xC0\x80"sv, false, "overlong NUL"},
        {"\xC1\xBF"sv, false, "overlong two-byte"},
        {"\xE0\x80\xAF"sv, false, "overlong three-byte '/'"},
        {"\xE0\x9F\xBF"sv, false, "overlong U+07FF"},
        {"\xF0\x80\x80\xAF"sv, false, "overlong four-byte '/'"},
        {"\xF0\x8F\xBF\xBF"sv, false, "overlong U+FFFF"},
        {"\xED\xA0\x80"sv, false, "U+D800, high surrogate"},
        {"\xED\xBF\xBF"sv, false, "U+DFFF, low surrogate"},
        {"\xF4\x90\x80\x80"sv, false, "U+110000, above the maximum"},
        {"\xF5\x80\x80\x80"sv, false, "lead byte F5"},
        {"\xFF"sv, false, "byte FF"},
        {"\xC3"sv, false, "truncated two-byte"},
        {"\xE2\x82"sv, false, "truncated three-byte"},
        {"\xF0\x9F\x98"sv, false, "truncated four-byte"},
        {"\xC3\x28"sv, false, "bad continuation"},
        {"ok\xE2\x82(ok"sv, false, "bad continuation mid-string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.why;
    }
}

TEST(Utf8, DecodeNextAdvancesAndStopsOnError) {
    // Sequences of 1, 2, 3 and 4 bytes move the position to 1, 3, 6 and 10, where a stray byte
    // follows.
    const auto s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80"sv;
    std::size_t pos = 0;
    EXPECT_EQ(utf8::decode_next(s, pos), U'a');
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(utf8::decode_next(s, pos), U'\u00E9');
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(utf8::decode_next(s, pos), U'\u20AC');
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(utf8::decode_next(s, pos), U'\U0001F600');
    EXPECT_EQ(pos, 10u);
    EXPECT_FALSE(utf8::decode_next(s, pos));  // stray continuation byte
    EXPECT_EQ(pos, 10u);
    pos = s.size();
    // The end of the text gives no value either. A position equal to the size tells it from an
    // error, which leaves the position on the bad byte.
    EXPECT_FALSE(utf8::decode_next(s, pos));
}

TEST(Utf8, AppendRoundTrips) {
    // Apart from NUL and A, the values stand where the encoded length changes, beside the
    // surrogate gap and at the top of the range.
    for (char32_t c : {U'\0', U'A', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uD7FF',
                       U'\uE000', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string out;
        utf8::append(out, c);
        std::size_t pos = 0;
        EXPECT_EQ(utf8::decode_next(out, pos), c) << static_cast<unsigned>(c);
        EXPECT_EQ(pos, out.size());
    }
}

// The fault is empty for valid bytes. Its three parts are the offset of the first fault, its
// length, and whether the text ended inside a sequence that more bytes could complete: E2 82 at
// the end gives true, E2 82 before a z gives false.
struct FaultCase {
    std::string_view bytes;
    std::optional<utf8::Fault> fault;
    std::string_view lossy;
};

// The offsets and lengths are the ones the interpreter's own decoder reports, and the
// lossy texts what its "replace" handler makes.
TEST(Utf8, FirstFaultAndLossyTextTable) {
    // A cut-off E2 82 is one fault and one U+FFFD, but A0 can't follow ED, so ED A0 80 becomes
    // three. Literals such as "a\xFF" "b" are split because the b would otherwise be read as
    // another hex digit.
    const FaultCase cases[] = {
        {""sv, std::nullopt, ""sv},
        {"plain"sv, std::nullopt, "plain"sv},
        {"caf\xC3\xA9"sv, std::nullopt, "caf\xC3\xA9"sv},
        {"a\xFF" "b"sv, utf8::Fault{1, 1, false}, "a\xEF\xBF\xBD" "b"sv},
        {"\x80"sv, utf8::Fault{0, 1, false}, "\xEF\xBF\xBD"sv},
        {"\xC0\xAF"sv, utf8::Fault{0, 1, false}, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {"\xE2\x82z"sv, utf8::Fault{0, 2, false}, "\xEF\xBF\xBDz"sv},
        {"\xE2\x82"sv, utf8::Fault{0, 2, true}, "\xEF\xBF\xBD"sv},
        {"ok\xF0\x9F\x98"sv, utf8::Fault{2, 3, true}, "ok\xEF\xBF\xBD"sv},
        {"\xF0\x9F\x98("sv, utf8::Fault{0, 3, false}, "\xEF\xBF\xBD("sv},
        {"\xED\xA0\x80"sv, utf8::Fault{0, 1, false},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {"\xE0\x9F\xBF"sv, utf8::Fault{0, 1, false},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {"\xF4\x90\x80\x80"sv, utf8::Fault{0, 1, false},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {"caf\xC3\xA9\xC3"sv, utf8::Fault{5, 1, true}, "caf\xC3\xA9\xEF\xBF\xBD"sv},
        {"\xF5"sv, utf8::Fault{0, 1, false}, "\xEF\xBF\xBD"sv},
    };
    for (const auto& c : cases) {
        const std::string shown = utf8::to_lossy(c.bytes);
        EXPECT_EQ(utf8::find_fault(c.bytes), c.fault) << shown;
        EXPECT_EQ(shown, c.lossy);
        EXPECT_EQ(utf8::is_valid(c.bytes), !c.fault) << shown;
    }
}

TEST(Utf8, FindFaultStartsWhereAsked) {
    const auto s = "\xFFok\xC3"sv;
    EXPECT_EQ(utf8::find_fault(s), (utf8::Fault{0, 1, false}));
    // The offset counts from the start of the text, not from where the search began, so the fault
    // at byte 3 is still reported as 3.
    EXPECT_EQ(utf8::find_fault(s, 1), (utf8::Fault{3, 1, true}));
    EXPECT_EQ(utf8::find_fault(s, 4), std::nullopt);
}

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
    const char32_t expected[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                 0x2029, 0x202F, 0x205F, 0x3000};
    std::size_t found = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (!unicode::is_white_space(c)) continue;
        // Guards the index below: once all 25 have been seen, a further match stops the test.
        ASSERT_LT(found, std::size(expected)) << "extra " << static_cast<unsigned>(c);
        EXPECT_EQ(c, expected[found]);
        ++found;
    }
    // Catches a set that lacks its last members, which the loop alone would let pass.
    EXPECT_EQ(found, std::size(expected));
    // Look-alikes that are not White_Space.
    for (char32_t c : {0x200Bu, 0x180Eu, 0xFEFFu, 0x001Cu, 0x0000u}) {
        EXPECT_FALSE(unicode::is_white_space(c)) << static_cast<unsigned>(c);
    }
}

TEST(WhiteSpace, Contains) {
    struct Case { std::string_view s; bool has; };
    // 85 and A0 are also the numbers of two white-space code points, so a search by byte instead
    // of by code point would wrongly match the last row.
    const Case cases[] = {
        {""sv, false},
        {"abc"sv, false},
        {"a b"sv, true},
        {"tab\t"sv, true},
        {"nbsp\xC2\xA0"sv, true},
        {"\xE3\x80\x80ideographic"sv, true},
        {"nel\xC2\x85"sv, true},
        {"zwsp\xE2\x80\x8B"sv, false},
        {"\x85 raw byte alone is not NEL"sv, true},  // the space counts, not the 0x85
        {"\x85\xA0"sv, false},                      // malformed bytes are not white space
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::contains_white_space(c.s), c.has) << c.s;
}

TEST(WhiteSpace, Trim) {
    struct Case { std::string_view in, out; };
    // White space inside the text stays, as in "a b", and trimming from the end has to remove a
    // sequence such as E2 80 AF as a whole.
    const Case cases[] = {
        {""sv, ""sv},
        {"   "sv, ""sv},
        {"a"sv, "a"sv},
        {" \t a b \r\n"sv, "a b"sv},
        {"\xC2\xA0x\xE2\x80\xAF"sv, "x"sv},
        {"\xE3\x80\x80\xE3\x80\x80"sv, ""sv},
        {"x\xE2\x80\x8B"sv, "x\xE2\x80\x8B"sv},     // zero-width space stays
        {"\xA0x\xA0"sv, "\xA0x\xA0"sv},             // bare continuation bytes stay
        {" \xC2"sv, "\xC2"sv},                       // truncated sequence stays
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
