/*
 * Checks how a header block stores, validates and finds header fields. Text enters through
 * push_str, which validates the name, then the value, and appends only when both pass, or through
 * push, which takes parts already built by HeaderName::create and HeaderValue::create. Lookups
 * then compare names without regard to ASCII case, while iteration gives back the stored bytes in
 * insertion order. The tests build their own block, so they share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/header_block.hpp"

namespace corvane::http {
namespace {

using namespace std::string_literals;

// Copies the fields into owned strings in iteration order, so one comparison covers order, letter
// case, duplicates and values together.
std::vector<std::pair<std::string, std::string>> snapshot(const HeaderBlock& b) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : b) out.emplace_back(f.name.as_str(), f.value.as_str());
    return out;
}

// Dereferences each pointer without a null test, so it suits the result of get_all, not that of
// get_first, which can be null.
std::vector<std::string> texts(const std::vector<const HeaderValue*>& values) {
    std::vector<std::string> out;
    for (const auto* v : values) out.push_back(v->as_str());
    return out;
}

TEST(HeaderName, LengthAndCharacterRules) {
    struct Case {
        std::string name;
        bool ok;
        HeaderError error;
    };
    // The limit is 256 bytes inclusive: 256 letters pass and 257 fail. The "s" suffix on the NUL
    // case keeps the zero byte in the string; a plain literal would end at "X" and be a valid
    // name.
    const Case cases[] = {
        {"Content-Type", true, {}},
        {"x-!#$%&'*+.^_`|~09", true, {}},
        {std::string(256, 'a'), true, {}},
        {std::string(257, 'a'), false, HeaderError::NameTooLong},
        {std::string(257, ' '), false, HeaderError::NameTooLong},  // length is tested first
        {"", false, HeaderError::InvalidName},
        {"X A", false, HeaderError::InvalidName},
        {"X:A", false, HeaderError::InvalidName},
        {"X/A", false, HeaderError::InvalidName},
        {"X\xC3\xA9", false, HeaderError::InvalidName},
        {"X\0"s, false, HeaderError::InvalidName},
    };
    for (const auto& c : cases) {
        auto n = HeaderName::create(c.name);
        EXPECT_EQ(n.has_value(), c.ok) << c.name;
        if (n) {
            EXPECT_EQ(n->as_str(), c.name);  // mixed case kept
        } else {
            EXPECT_EQ(n.error(), c.error) << c.name;
        }
    }
    // This helper judges characters alone: an empty string has none to refuse and 300 letters are
    // all permitted. The emptiness and length rules come from HeaderName::create, so the helper
    // cannot replace it.
    EXPECT_TRUE(header_block::is_valid_header_name(""));
    EXPECT_TRUE(header_block::is_valid_header_name(std::string(300, 'a')));
    EXPECT_FALSE(header_block::is_valid_header_name("a b"));
}

TEST(HeaderBlock, PushStrValidatesThenAppends) {
    struct Case {
        std::string value;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"a\tb", true},
        {"  padded  ", true},
        {"caf\xC3\xA9", true},
        {"a\rb", false},
        {"a\nb", false},
        {"a\0b"s, false},
        {"\xFF", false},  // not UTF-8, so not text
    };
    for (const auto& c : cases) {
        HeaderBlock b;
        // An earlier field gives a refused push something to damage: the block must still hold
        // exactly this one afterwards.
        ASSERT_TRUE(b.push_str("X-Keep", "1").has_value());
        auto r = b.push_str("X-Test", c.value);
        EXPECT_EQ(r.has_value(), c.ok) << c.value;
        if (c.ok) {
            ASSERT_EQ(b.len(), 2u);
            EXPECT_EQ(b.fields()[1].value.as_str(), c.value);  // never trimmed
        } else {
            EXPECT_EQ(r.error(), HeaderError::InvalidValue);
            // The extra parentheses stop the macro from splitting its arguments at the commas
            // inside the braces.
            EXPECT_EQ(snapshot(b), (decltype(snapshot(b)){{"X-Keep", "1"}}));
        }
    }
}

TEST(HeaderBlock, NameErrorComesBeforeValueError) {
    HeaderBlock b;
    // Both parts are bad, so the error returned reveals which check runs first.
    auto r = b.push_str("bad name", "bad\nvalue");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HeaderError::InvalidName);
    EXPECT_TRUE(b.is_empty());
}

TEST(HeaderBlock, DuplicatesKeptAndLookedUpCaseInsensitively) {
    HeaderBlock b;
    ASSERT_TRUE(b.push_str("Set-Cookie", "a").has_value());
    ASSERT_TRUE(b.push_str("Host", "h").has_value());
    ASSERT_TRUE(b.push_str("set-cookie", "b").has_value());

    EXPECT_EQ(texts(b.get_all("SET-COOKIE")), (std::vector<std::string>{"a", "b"}));
    ASSERT_NE(b.get_first("SET-COOKIE"), nullptr);
    EXPECT_EQ(b.get_first("SET-COOKIE")->as_str(), "a");
    EXPECT_TRUE(b.contains("SET-COOKIE"));

    // get_unique has three outcomes: an error when several fields match, a pointer when one does,
    // and a successful null when none does. The error repeats the name as the caller spelled it,
    // not as stored.
    auto dup = b.get_unique("SET-COOKIE");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().name, "SET-COOKIE");
    EXPECT_EQ(dup.error().count, 2u);
    EXPECT_EQ(dup.error().message(), "header 'SET-COOKIE' has 2 values; use get_all() to access all");

    auto host = b.get_unique("hOST");
    ASSERT_TRUE(host.has_value());
    ASSERT_NE(*host, nullptr);
    EXPECT_EQ((*host)->as_str(), "h");

    // Insertion order and stored letter case survive.
    EXPECT_EQ(snapshot(b), (decltype(snapshot(b)){{"Set-Cookie", "a"}, {"Host", "h"}, {"set-cookie", "b"}}));
}

TEST(HeaderBlock, LookupsOfAbsentOrUnstorableNamesMatchNothing) {
    HeaderBlock b;
    ASSERT_TRUE(b.push_str("X-A", "1").has_value());
    // A lookup name need not be a valid header name; such a name simply matches nothing. "X-" and
    // "X-A " show that whole names are compared, neither by prefix nor after trimming.
    for (std::string name : {"", "X-B", "X-A ", "x a", "X-\xC3\xA9", "X-"}) {
        EXPECT_FALSE(b.contains(name)) << name;
        EXPECT_EQ(b.get_first(name), nullptr) << name;
        EXPECT_TRUE(b.get_all(name).empty()) << name;
        auto u = b.get_unique(name);
        ASSERT_TRUE(u.has_value()) << name;
        EXPECT_EQ(*u, nullptr) << name;
    }
}

// Folding maps only A-Z: bytes that differ outside ASCII letters never match.
TEST(HeaderBlock, FoldingIsAsciiOnly) {
    HeaderBlock b;
    ASSERT_TRUE(b.push_str("X-^", "1").has_value());
    // The "X" still folds here, so the mismatch below is due to the mark alone.
    EXPECT_TRUE(b.contains("x-^"));
    EXPECT_FALSE(b.contains("x-~"));  // '^' + 32 == '~'
}

TEST(HeaderBlock, PushTakesCheckedPartsUnchanged) {
    auto name = HeaderName::create("X-Mixed");
    auto value = HeaderValue::create(" v ");
    ASSERT_TRUE(name && value);
    HeaderBlock b;
    b.push(std::move(name).value(), std::move(value).value());
    EXPECT_EQ(snapshot(b), (decltype(snapshot(b)){{"X-Mixed", " v "}}));
    EXPECT_FALSE(HeaderValue::create("a\r").has_value());
}

TEST(HeaderError, Texts) {
    EXPECT_EQ(message(HeaderError::InvalidName), "invalid header name");
    EXPECT_EQ(message(HeaderError::InvalidValue), "invalid header value (contains CR/LF/NUL)");
    EXPECT_EQ(fmt::format("{}", HeaderError::NameTooLong), "header name too long");
    EXPECT_EQ(debug_name(HeaderError::NameTooLong), "NameTooLong");
}

}  // namespace
}  // namespace corvane::http
