/*
 * Checks how a request target is split and refused, and how the request validators judge targets
 * and body framing. RequestTarget::parse accepts text that starts with a slash and has no white
 * space, keeping the raw text beside the path and the optional query; other text gets an error
 * naming its form. validate_request_target reduces those errors to one, while
 * validate_request_body decides from two optional header values and a size limit. Each test walks
 * a table of inputs and expected results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "http/http.hpp"
#include "http/request_target.hpp"

namespace corvane::http {
namespace {

using std::nullopt;

TEST(RequestTarget, SplitsAtFirstQuestionMark) {
    struct Case {
        std::string text, path;
        std::optional<std::string> query;
    };
    const Case cases[] = {
        {"/", "/", nullopt},
        {"/a/b", "/a/b", nullopt},
        {"/a?x=1", "/a", "x=1"},
        {"/a?", "/a", nullopt},
        {"/?", "/", nullopt},
        {"/a?x?y", "/a", "x?y"},
        {"/a??", "/a", "?"},
        {"/%zz?%", "/%zz", "%"},  // nothing is decoded
        {"//x:y@z", "//x:y@z", nullopt},
    };
    for (const auto& c : cases) {
        auto t = RequestTarget::parse(c.text);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(t.has_value()) << c.text << ": " << message(t.error());
        EXPECT_EQ(t->raw, c.text);
        EXPECT_EQ(t->path, c.path) << c.text;
        EXPECT_EQ(t->query, c.query) << c.text;
    }
}

TEST(RequestTarget, RefusesOtherForms) {
    struct Case {
        std::string text;
        RequestTargetError error;
    };
    // The expected errors fix the order of the checks. White space wins over the form, so "* " is
    // not reported as asterisk-form. Without a leading slash, "://" gives absolute-form, then ":"
    // or "@" gives authority-form, and what remains, such as "a/b", lacks its slash. Only a lone
    // "*" is asterisk-form; "**" is not.
    const Case cases[] = {
        {"", RequestTargetError::Empty},
        {"*", RequestTargetError::AsteriskForm},
        {"**", RequestTargetError::MissingLeadingSlash},
        {"?a", RequestTargetError::MissingLeadingSlash},
        {"a/b", RequestTargetError::MissingLeadingSlash},
        {"http://h/p", RequestTargetError::AbsoluteForm},
        {"x@y://z", RequestTargetError::AbsoluteForm},  // "://" decides before "@"
        {"host:80", RequestTargetError::AuthorityForm},
        {"user@host", RequestTargetError::AuthorityForm},
        {"/a b", RequestTargetError::ContainsWhitespace},
        {"/a?b c", RequestTargetError::ContainsWhitespace},
        {"/a\tb", RequestTargetError::ContainsWhitespace},
        {"/a\xC2\xA0", RequestTargetError::ContainsWhitespace},      // U+00A0
        {"/\xE3\x80\x80", RequestTargetError::ContainsWhitespace},   // U+3000
        {"/\xC2\x85", RequestTargetError::ContainsWhitespace},       // U+0085
        {"http://h/a b", RequestTargetError::ContainsWhitespace},    // tested before the form
        {" ", RequestTargetError::ContainsWhitespace},
        {"* ", RequestTargetError::ContainsWhitespace},
    };
    for (const auto& c : cases) {
        auto t = RequestTarget::parse(c.text);
        ASSERT_FALSE(t.has_value()) << c.text;
        EXPECT_EQ(t.error(), c.error) << c.text;
    }
}

TEST(RequestTarget, NonWhiteSpaceUnicodeIsKept) {
    // U+200B (zero width space) is not White_Space; U+00E9 is a plain letter.
    auto t = RequestTarget::parse("/\xE2\x80\x8B\xC3\xA9?q=\xC3\xA9");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->path, "/\xE2\x80\x8B\xC3\xA9");
    // The query is an optional, so this comparison also fails if it is absent.
    EXPECT_EQ(t->query, "q=\xC3\xA9");
}

TEST(RequestTarget, ErrorTexts) {
    EXPECT_EQ(message(RequestTargetError::Empty), "request target is empty");
    EXPECT_EQ(message(RequestTargetError::MissingLeadingSlash), "request target must start with '/'");
    EXPECT_EQ(message(RequestTargetError::ContainsWhitespace), "request target contains whitespace");
    EXPECT_EQ(message(RequestTargetError::AbsoluteForm), "absolute URI not supported");
    EXPECT_EQ(message(RequestTargetError::AuthorityForm), "authority-form URI not supported");
    EXPECT_EQ(fmt::format("invalid request target: {}", RequestTargetError::AsteriskForm),
              "invalid request target: asterisk-form URI not supported");
}

TEST(ValidateRequestTarget, OriginFormWithoutWhiteSpace) {
    struct Case {
        std::string target;
        bool ok;
    };
    const Case cases[] = {
        {"/", true},           {"/a?b", true},        {"/%zz%", true},
        {"", false},           {"a", false},          {"*", false},
        {"/a?b c", false},     {"/a\n", false},       {"/\xE2\x80\xA8", false},  // U+2028
        {"http://h/", false},
    };
    // The reason parse would give is lost here: "", "a" and "*" have three different parse errors
    // but the same InvalidTarget.
    for (const auto& c : cases) {
        auto r = http::validate_request_target(c.target);
        EXPECT_EQ(r.has_value(), c.ok) << c.target;
        if (!r) {
            EXPECT_EQ(r.error(), RequestValidationError::InvalidTarget);
        }
    }
}

TEST(ValidateRequestBody, FramingAndLimits) {
    using E = RequestValidationError;
    struct Case {
        std::optional<std::string> content_length, transfer_encoding;
        std::uint64_t limit;
        std::optional<E> error;  // nullopt: accepted
    };
    // Presence is judged before content: two headers conflict even when both are empty. A lone
    // Transfer-Encoding is refused unless it is blank after trimming. Content-Length is trimmed
    // and must then be digits alone, so signs, lists and inner spaces are malformed. A length
    // equal to the limit passes, as 10 does with limit 10, and 11 is too large.
    // 18446744073709551615 is the largest 64-bit value; one more overflows and counts as
    // malformed, not as too large.
    const Case cases[] = {
        {nullopt, nullopt, 0, nullopt},
        {"10", nullopt, 10, nullopt},
        {"  10  ", nullopt, 10, nullopt},
        {"\t10\xC2\xA0", nullopt, 10, nullopt},  // Unicode white space is trimmed too
        {"0010", nullopt, 10, nullopt},
        {"11", nullopt, 10, E::BodyTooLarge},
        {"0", nullopt, 0, nullopt},
        {"1", nullopt, 0, E::BodyTooLarge},
        {"18446744073709551615", nullopt, UINT64_MAX, nullopt},
        {"18446744073709551615", nullopt, 10, E::BodyTooLarge},
        {"18446744073709551616", nullopt, UINT64_MAX, E::MalformedContentLength},
        {"99999999999999999999", nullopt, UINT64_MAX, E::MalformedContentLength},
        {"+5", nullopt, 10, E::MalformedContentLength},
        {"-5", nullopt, 10, E::MalformedContentLength},
        {"1e1", nullopt, 10, E::MalformedContentLength},
        {"", nullopt, 10, E::MalformedContentLength},
        {"   ", nullopt, 10, E::MalformedContentLength},
        {"5, 5", nullopt, 10, E::MalformedContentLength},
        {"5 5", nullopt, 10, E::MalformedContentLength},
        {"\xEF\xBC\x95", nullopt, 10, E::MalformedContentLength},  // fullwidth digit five
        {nullopt, "chunked", 10, E::UnsupportedTransferEncoding},
        {nullopt, " gzip ", 10, E::UnsupportedTransferEncoding},
        {nullopt, "", 10, nullopt},
        {nullopt, " \t\xE3\x80\x80", 10, nullopt},
        {"", "", 10, E::ConflictingFraming},
        {"5", "chunked", 10, E::ConflictingFraming},
    };
    for (const auto& c : cases) {
        const auto label = fmt::format("cl={} te={} limit={}", c.content_length.value_or("<none>"),
                                       c.transfer_encoding.value_or("<none>"), c.limit);
        // The views borrow from the case's strings, which outlive the call. Leaving a view unset
        // keeps an absent header distinct from an empty one: an absent Content-Length is accepted,
        // an empty one is malformed.
        std::optional<std::string_view> cl, te;
        if (c.content_length) cl = *c.content_length;
        if (c.transfer_encoding) te = *c.transfer_encoding;
        auto r = http::validate_request_body(cl, te, c.limit);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << label << ": " << message(r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << label;
            EXPECT_EQ(r.error(), *c.error) << label;
        }
    }
}

TEST(ValidateRequestBody, ErrorTexts) {
    using E = RequestValidationError;
    EXPECT_EQ(message(E::MethodNotAllowed), "method not allowed for static serving");
    EXPECT_EQ(message(E::MalformedContentLength), "malformed Content-Length");
    EXPECT_EQ(message(E::BodyTooLarge), "request body too large");
    EXPECT_EQ(message(E::UnsupportedTransferEncoding),
              "unsupported Transfer-Encoding on read-only request");
    EXPECT_EQ(message(E::ConflictingFraming), "both Content-Length and Transfer-Encoding present");
    EXPECT_EQ(message(E::InvalidTarget), "request target is not valid origin-form");
}

}  // namespace
}  // namespace corvane::http
