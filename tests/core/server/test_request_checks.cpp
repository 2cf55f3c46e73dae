/*
 * Tests the conversion of request heads, the method and framing rules, the choice of body policy
 * and the parsing of the declared length, then the plain-text answers built from body and service
 * errors. Heads come from make_head and go straight to the function under test. The policy check
 * works on the converted head, while the framing check and the length parser read the engine's own
 * headers, so the same field can be seen differently by each. Where answers are compared through
 * fields_of, the order of the fields counts as well as their content.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/request_checks.hpp"
#include "server/service.hpp"

namespace corvane::server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using RBE = http::RequestBodyError;

// Fields are appended one by one in the given order, so repeated names stay separate entries. The
// duplicate and first-value cases depend on that.
engine::RequestHead make_head(std::string_view method, std::string_view target,
                              const Fields& fields = {},
                              engine::HttpVersion v = engine::HttpVersion::Http11) {
    engine::RequestHead h;
    h.reset(method, target, v);
    for (const auto& [n, val] : fields) h.mutable_headers().append(n, val);
    return h;
}

// Keeps the block's iteration order, so a comparison also checks where repeated names end up.
Fields fields_of(const http::HeaderBlock& b) {
    Fields out;
    for (const auto& f : b) out.emplace_back(f.name.as_str(), f.value.as_str());
    return out;
}

Fields fields_of(const http::wire::Response& r) {
    Fields out;
    for (const auto& f : r.fields) out.emplace_back(f.name, f.value);
    return out;
}

// A response that holds anything other than Bytes also reads as an empty string, so an empty
// result alone does not prove that there is no body.
std::string body_of(const http::wire::Response& r) {
    if (auto* b = std::get_if<Bytes>(&r.body)) return b->to_string();
    return {};
}

// An absolute target is cut down to its path and query, and one without a path becomes "/", as
// does the authority form. Percent escapes are left undecoded in the raw target.
TEST(ConvertRequestHead, Targets) {
    struct Case {
        const char* target;
        const char* text;  // nullptr: refused
    };
    const Case cases[] = {
        {"/a?b", "/a?b"},
        {"/", "/"},
        {"http://example.org/a?b", "/a?b"},
        {"http://example.org", "/"},
        {"example.org:443", "/"},  // authority form (CONNECT)
        {"/x%20y", "/x%20y"},
    };
    for (const auto& c : cases) {
        auto h = convert_request_head(make_head("GET", c.target));
        ASSERT_TRUE(h.has_value()) << c.target;
        EXPECT_EQ(h->target.raw, c.text);
    }
    // Refused even for OPTIONS, the method this form belongs to in HTTP. It stands apart from the
    // table because the error text and the response status are checked too.
    auto star = convert_request_head(make_head("OPTIONS", "*"));
    ASSERT_FALSE(star.has_value());
    EXPECT_EQ(star.error().status(), 400);
    EXPECT_EQ(star.error().message(),
              "rejected (400): invalid request target: asterisk-form URI not supported");
    EXPECT_EQ(star.error().to_response().status, 400);
}

TEST(ConvertRequestHead, MethodVersionAndHeaders) {
    // Too long for the conversion to keep as a name. Only this field is dropped; the request
    // itself is still accepted.
    const std::string long_name(300, 'x');
    // The bytes 0xE9 and 0x7F make a value non-text, while a tab is let through. A blanked field
    // keeps its name and place, so a check for its presence still finds it.
    auto h = convert_request_head(make_head(
        "get", "/p?q",
        {{"a", "1"}, {"bin", "caf\xE9"}, {long_name, "dropped"}, {"ctl", std::string("a\x7f")},
         {"tab", "x\ty"}, {"a", "2"}, {"empty", ""}},
        engine::HttpVersion::Http10));
    ASSERT_TRUE(h.has_value());
    // The spelling is kept as received, so "get" remains a different method from GET in the policy
    // check.
    EXPECT_EQ(h->method.as_str(), "get");
    EXPECT_EQ(h->version, http::HttpVersion::Http10);
    EXPECT_EQ(h->target.path, "/p");
    EXPECT_EQ(h->target.query, "q");
    // Repeated names sit together at their first place; non-text values arrive empty;
    // the over-long name is left out.
    EXPECT_EQ(fields_of(h->headers), (Fields{{"a", "1"}, {"a", "2"}, {"bin", ""}, {"ctl", ""},
                                             {"tab", "x\ty"}, {"empty", ""}}));
    // Uses the default version of make_head, which shows that the version is carried over from the
    // input and not fixed.
    EXPECT_EQ(convert_request_head(make_head("PATCH", "/"))->version,
              http::HttpVersion::Http11);
}

// Bodies are refused for GET, HEAD, TRACE, DELETE and OPTIONS and let through for POST, PUT, PATCH
// and CONNECT. The lower-case "get" passes because method names are case-sensitive.
TEST(ValidateRequestPolicy, Table) {
    struct Case {
        const char* method;
        Fields fields;
        const char* reason;  // nullptr: passes
    };
    // Transfer-Encoding is judged by presence alone: an empty value is refused too, and a
    // content-length of 0 beside it does not help.
    const char* te = "transfer-encoding not allowed for this method";
    const char* body = "request body not allowed for this method";
    // Blanks around the number are ignored and a plus sign is allowed, so " +5 " counts as 5 and
    // is refused for GET. Text that is no number, is negative or overflows 64 bits is treated as
    // if no length were given, and zero passes.
    const Case cases[] = {
        {"GET", {}, nullptr},
        {"GET", {{"content-length", "0"}}, nullptr},
        {"GET", {{"content-length", "5"}}, body},
        {"GET", {{"content-length", " +5 "}}, body},
        // A non-ASCII value arrives empty, so it never reads as a number.
        {"GET", {{"content-length", "\xC2\xA0" "5"}}, nullptr},
        {"GET", {{"content-length", "\t7\t"}}, body},
        {"GET", {{"content-length", "abc"}}, nullptr},
        {"GET", {{"content-length", "-5"}}, nullptr},
        {"GET", {{"content-length", "18446744073709551616"}}, nullptr},
        {"GET", {{"content-length", "0"}, {"content-length", "7"}}, nullptr},  // first only
        {"GET", {{"transfer-encoding", "chunked"}, {"content-length", "0"}}, te},
        {"GET", {{"transfer-encoding", ""}}, te},
        {"HEAD", {{"content-length", "1"}}, body},
        {"TRACE", {{"transfer-encoding", "chunked"}}, te},
        {"DELETE", {{"content-length", "2"}}, body},
        {"OPTIONS", {{"content-length", "2"}}, body},
        {"POST", {{"transfer-encoding", "chunked"}}, nullptr},
        {"PUT", {{"content-length", "5"}}, nullptr},
        {"PATCH", {{"content-length", "5"}}, nullptr},
        {"CONNECT", {{"content-length", "5"}}, nullptr},
        {"get", {{"content-length", "5"}}, nullptr},
    };
    for (const auto& c : cases) {
        // Conversion comes first because the check takes the converted type, so the table also
        // covers the effect of blanked values.
        auto head = convert_request_head(make_head(c.method, "/", c.fields));
        ASSERT_TRUE(head.has_value());
        auto r = validate_request_policy(*head);
        if (!c.reason) {
            EXPECT_TRUE(r.has_value()) << c.method << " " << testing::PrintToString(c.fields);
        } else {
            ASSERT_FALSE(r.has_value()) << c.method << " " << testing::PrintToString(c.fields);
            EXPECT_EQ(r.error().kind(), ServiceError::Kind::Rejected);
            EXPECT_EQ(r.error().status(), 400);
            // text() is the bare reason, without the "rejected (400): " prefix that message() puts
            // in front.
            EXPECT_EQ(r.error().text(), c.reason);
        }
    }
}

// Two equal Content-Length values are refused just like differing signals would be. The last row
// has both problems and expects the conflict, so that check takes precedence over the duplicate
// one.
TEST(ValidateBodyFraming, Table) {
    const char* conflict = "conflicting Transfer-Encoding and Content-Length";
    const char* dup = "duplicate Content-Length headers";
    const std::pair<Fields, const char*> cases[] = {
        {{}, nullptr},
        {{{"content-length", "3"}}, nullptr},
        {{{"transfer-encoding", "chunked"}}, nullptr},
        {{{"content-length", "3"}, {"content-length", "3"}}, dup},
        {{{"transfer-encoding", "chunked"}, {"content-length", "3"}}, conflict},
        {{{"content-length", "3"}, {"transfer-encoding", "chunked"}, {"content-length", "3"}},
         conflict},
    };
    for (const auto& [fields, reason] : cases) {
        auto head = make_head("POST", "/", fields);
        auto r = validate_body_framing(head.headers());
        if (!reason) {
            EXPECT_TRUE(r.has_value()) << testing::PrintToString(fields);
        } else {
            ASSERT_FALSE(r.has_value()) << testing::PrintToString(fields);
            EXPECT_EQ(r.error().message(), std::string("rejected (400): ") + reason);
        }
    }
}

// The smaller number wins whichever side it comes from: 100 and 10 give 10, 5 and 100 give 5. A
// zero on either side turns Buffer or Stream into a rejection, and Reject mode stays a rejection
// despite nonzero limits.
TEST(SelectBodyPolicy, SmallerLimitAndZeroRejects) {
    using K = BodyPolicy::Kind;
    EXPECT_EQ(select_body_policy(RequestBodyMode::Buffer, 100, 10), (BodyPolicy{K::Buffer, 10}));
    EXPECT_EQ(select_body_policy(RequestBodyMode::Stream, 5, 100), (BodyPolicy{K::Stream, 5}));
    EXPECT_EQ(select_body_policy(RequestBodyMode::Stream, 0, 100), BodyPolicy::reject());
    EXPECT_EQ(select_body_policy(RequestBodyMode::Buffer, 100, 0), BodyPolicy::reject());
    EXPECT_EQ(select_body_policy(RequestBodyMode::Reject, 5, 5), BodyPolicy::reject());
}

// UINT64_MAX is the largest length accepted, and one more gives nullopt instead of wrapping to 0.
// Blanks are not trimmed here, so " 5" has no length, although the policy check reads " +5 " as 5.
// An absent field and an unreadable one both give nullopt, so a caller cannot tell them apart.
TEST(ParseDeclaredLength, Table) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"5", 5},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},
        {"5\xE9", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        auto head = make_head("POST", "/", {{"content-length", value}});
        EXPECT_EQ(parse_declared_length(head.headers()), expected) << value;
    }
    EXPECT_EQ(parse_declared_length(make_head("POST", "/").headers()), std::nullopt);
    // The first value decides.
    auto two = make_head("POST", "/", {{"content-length", "x"}, {"content-length", "4"}});
    // The second field would parse as 4, but an unreadable first value is not skipped in its
    // favour.
    EXPECT_EQ(parse_declared_length(two.headers()), std::nullopt);
}

// Status and text are separate: Cancelled and ClientDisconnected answer 499 with the text of a
// 500. In this table the 400, 408 and 413 answers close the connection, and the 499 and 500 ones
// do not.
TEST(BodyErrorToResponse, Table) {
    struct Case {
        RBE error;
        std::uint16_t status;
        const char* text;
        bool close;
    };
    const Case cases[] = {
        {RBE::RejectedByPolicy{}, 400, "400 Bad Request\n", true},
        {RBE::DeclaredTooLarge{11, 10}, 413, "413 Payload Too Large\n", true},
        {RBE::LimitExceeded{11, 10}, 413, "413 Payload Too Large\n", true},
        {RBE::Timeout{}, 408, "408 Request Timeout\n", true},
        {RBE::PrematureEof{1, 2}, 400, "400 Bad Request\n", true},
        {RBE::LengthMismatch{1, 2}, 400, "400 Bad Request\n", true},
        {RBE::InvalidChunkFraming{"x"}, 400, "400 Bad Request\n", true},
        {RBE::Cancelled{}, 499, "500 Internal Server Error\n", false},
        {RBE::ClientDisconnected{}, 499, "500 Internal Server Error\n", false},
        {RBE::AlreadyConsumed{}, 500, "500 Internal Server Error\n", false},
        {RBE::MixedMode{}, 500, "500 Internal Server Error\n", false},
        {RBE::Transport{"x"}, 500, "500 Internal Server Error\n", false},
    };
    for (const auto& c : cases) {
        auto r = body_error_to_response(c.error, http::Method::post());
        EXPECT_EQ(r.status, c.status) << c.error.message();
        EXPECT_EQ(body_of(r), c.text) << c.error.message();
        // The length is taken from the expected text and includes its newline, so the 400 answer
        // has 16. The connection field, when present, must come last.
        Fields expected{{"content-type", "text/plain; charset=utf-8"},
                        {"content-length", std::to_string(std::string_view(c.text).size())}};
        if (c.close) expected.emplace_back("connection", "close");
        EXPECT_EQ(fields_of(r), expected) << c.error.message();
    }
    // HEAD: the same length, no body.
    auto head = body_error_to_response(RBE::LimitExceeded{3, 2}, http::Method::head());
    EXPECT_EQ(head.status, 413);
    EXPECT_TRUE(head.body_is_empty());
    // The length of "413 Payload Too Large" with its newline, 21 + 1, is announced although no
    // body is sent.
    EXPECT_EQ(*head.find("content-length"), "22");
    EXPECT_EQ(*head.find("connection"), "close");
}

// The display text keeps the number passed to rejected(), even where the answer does not: 99, 100,
// 199 and 1000 are sent as 500, while 999 is kept. A status such as 418 or 413 keeps its number
// but borrows the text of the 500 answer.
TEST(ServiceErrorAnswer, Table) {
    struct Case {
        ServiceError error;
        const char* display;
        std::uint16_t status;
        const char* text;
    };
    const Case cases[] = {
        {ServiceError::internal("x"), "internal error: x", 500, "500 Internal Server Error\n"},
        {ServiceError::panicked("p"), "handler panicked: p", 500, "500 Internal Server Error\n"},
        {ServiceError::timeout("handler timed out"), "handler timeout: handler timed out", 504,
         "504 Gateway Timeout\n"},
        {ServiceError::rejected(400, "x"), "rejected (400): x", 400, "400 Bad Request\n"},
        {ServiceError::rejected(403, "x"), "rejected (403): x", 403, "403 Forbidden\n"},
        {ServiceError::rejected(404, "x"), "rejected (404): x", 404, "404 Not Found\n"},
        {ServiceError::rejected(405, "x"), "rejected (405): x", 405, "405 Method Not Allowed\n"},
        {ServiceError::rejected(503, "x"), "rejected (503): x", 503, "503 Service Unavailable\n"},
        {ServiceError::rejected(418, "x"), "rejected (418): x", 418, "500 Internal Server Error\n"},
        {ServiceError::rejected(413, "x"), "rejected (413): x", 413, "500 Internal Server Error\n"},
        {ServiceError::rejected(999, "x"), "rejected (999): x", 999, "500 Internal Server Error\n"},
        {ServiceError::rejected(99, "x"), "rejected (99): x", 500, "500 Internal Server Error\n"},
        {ServiceError::rejected(1000, "x"), "rejected (1000): x", 500, "500 Internal Server Error\n"},
        // An interim status is never a final answer.
        {ServiceError::rejected(100, "x"), "rejected (100): x", 500, "500 Internal Server Error\n"},
        {ServiceError::rejected(199, "x"), "rejected (199): x", 500, "500 Internal Server Error\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.display);
        auto r = c.error.to_response();
        EXPECT_EQ(r.status, c.status) << c.display;
        EXPECT_EQ(body_of(r), c.text) << c.display;
        EXPECT_EQ(*r.find("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(*r.find("content-length"), std::to_string(std::string_view(c.text).size()));
        // Service errors add no connection field, unlike the body errors above that ask for a
        // close.
        EXPECT_EQ(r.find("connection"), nullptr);
        // Compares two booleans, so the field must be present on 405 and absent on the other rows.
        EXPECT_EQ(r.find("allow") != nullptr, c.status == 405) << c.display;
    }
    // rejected() is given no list of methods, so this value is supplied when the answer is built.
    EXPECT_EQ(*ServiceError::rejected(405, "x").to_response().find("allow"), "GET, HEAD");
}

}  // namespace
}  // namespace corvane::server
