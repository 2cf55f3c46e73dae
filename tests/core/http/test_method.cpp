/*
 * Checks the parsing and display of request methods and HTTP versions. A method is any non-empty
 * token, kept byte for byte and compared with case, so text passes through create and comes back
 * unchanged from as_str. A version is accepted from two exact texts and refused otherwise with a
 * single error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/method.hpp"
#include "http/version.hpp"

namespace corvane::http {
namespace {

using namespace std::string_literals;

TEST(Method, AcceptsTokensByteForByte) {
    for (std::string text : {"GET", "get", "M-SEARCH", "x_y", "!#$%&'*+-.^_`|~09azAZ", "CONNECT"}) {
        auto m = Method::create(text);
        ASSERT_TRUE(m.has_value()) << text;
        EXPECT_EQ(m->as_str(), text);
    }
}

// Unlike header names, methods are not folded: "get" is a valid method of its own, different from
// the predefined GET.
TEST(Method, CaseIsSignificant) {
    auto lower = Method::create("get");
    auto upper = Method::create("GET");
    ASSERT_TRUE(lower && upper);
    EXPECT_NE(*lower, *upper);
    EXPECT_EQ(*upper, Method::get());
}

TEST(Method, RefusesEmptyAndNonTokens) {
    struct Case {
        std::string text;
        MethodError error;
    };
    // Empty text has its own error, apart from bad characters. The last case needs the "s" suffix,
    // or the literal would stop before the NUL and read as a valid "GET".
    const Case cases[] = {
        {"", MethodError::Empty},
        {"GE T", MethodError::InvalidCharacters},
        {"GET\r", MethodError::InvalidCharacters},
        {"GET(", MethodError::InvalidCharacters},
        {"/GET", MethodError::InvalidCharacters},
        {"G\xC3\x89T", MethodError::InvalidCharacters},  // É
        {"\x80", MethodError::InvalidCharacters},
        {"GET\0"s, MethodError::InvalidCharacters},
    };
    for (const auto& c : cases) {
        auto m = Method::create(c.text);
        ASSERT_FALSE(m.has_value()) << c.text;
        EXPECT_EQ(m.error(), c.error) << c.text;
    }
    EXPECT_EQ(message(MethodError::Empty), "method must not be empty");
    EXPECT_EQ(fmt::format("{}", MethodError::InvalidCharacters),
              "method contains invalid characters");
}

TEST(Method, PredefinedTexts) {
    EXPECT_EQ(Method::get().as_str(), "GET");
    EXPECT_EQ(Method::put().as_str(), "PUT");
    EXPECT_EQ(Method::head().as_str(), "HEAD");
    EXPECT_EQ(Method::post().as_str(), "POST");
    EXPECT_EQ(Method::patch().as_str(), "PATCH");
    EXPECT_EQ(Method::delete_().as_str(), "DELETE");
}

// Every byte value against the token set: exactly letters, digits and 15 marks.
TEST(Method, TokenTestCoversEveryByte) {
    const std::string marks = "!#$%&'*+-.^_`|~";
    for (int b = 0; b < 256; ++b) {
        // The range tests use the int b because char may be signed, which would make bytes from
        // 128 up negative. For byte 0, find returns npos, since a string's terminator is not part
        // of its contents. In total 26 + 26 + 10 + 15 = 77 bytes pass.
        const char c = static_cast<char>(b);
        const bool expected = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                              (b >= '0' && b <= '9') || marks.find(c) != std::string::npos;
        EXPECT_EQ(method::is_http_token(std::string(1, c)), expected) << "byte " << b;
    }
    // A token needs at least one character, unlike is_valid_header_name, which accepts an empty
    // string.
    EXPECT_FALSE(method::is_http_token(""));
    EXPECT_FALSE(method::is_http_token("A@B"));
}

TEST(HttpVersion, ParsesExactTextsOnly) {
    auto v10 = HttpVersion::parse("HTTP/1.0");
    auto v11 = HttpVersion::parse("HTTP/1.1");
    ASSERT_TRUE(v10 && v11);
    EXPECT_EQ(*v10, HttpVersion::Http10);
    EXPECT_EQ(*v11, HttpVersion::Http11);
    EXPECT_EQ(v10->as_byte(), 0);
    EXPECT_EQ(v11->as_byte(), 1);

    // Near misses show that nothing is trimmed, folded or matched by prefix: "HTTP/1.10" begins
    // with a supported text and still fails.
    for (const std::string& text : std::vector<std::string>{"http/1.1", "HTTP/1.1 ", " HTTP/1.1", "HTTP/2", "HTTP/1.10", "HTTP/1",
                             "", "HTTP/2.0", "HTTP/1.1\0"s}) {
        auto v = HttpVersion::parse(text);
        ASSERT_FALSE(v.has_value()) << text;
        EXPECT_EQ(fmt::format("{}", v.error()), "unsupported HTTP version");
    }
}

TEST(HttpVersion, DisplaysEightBytes) {
    // The enumerator is wrapped in an HttpVersion first, because as_str is a member of the class.
    EXPECT_EQ(HttpVersion(HttpVersion::Http10).as_str(), "HTTP/1.0");
    EXPECT_EQ(fmt::format("{}", HttpVersion(HttpVersion::Http11)), "HTTP/1.1");
    EXPECT_NE(HttpVersion(HttpVersion::Http10), HttpVersion::Http11);
}

}  // namespace
}  // namespace corvane::http
