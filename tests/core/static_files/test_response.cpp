/*
 * Pins down the exact answers made by the response builders: plain-text errors, the HTML directory
 * listing, and answers made from a HeaderMapPlan. Tests call the builders directly and compare
 * status, fields and body, with body_text turning the body into comparable text. Whole field lists
 * are compared as ordered vectors, so moving a header breaks a test just as a wrong value does.
 * The rule for content-length needs the most care, because it differs between errors, listings and
 * planned answers, and between HEAD and GET.
 */
#include "static_files/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http/message.hpp"
#include "util/bytes.hpp"

namespace response = corvane::static_files::response;
using corvane::http::wire::Field;
using corvane::static_files::response::HeaderMapPlan;

namespace {

using Fields = std::vector<Field>;

// The body of an answer as text; "<none>" when it has no body at all.
std::string body_text(const corvane::http::wire::Response& r) {
    // A body that is neither empty nor Bytes becomes "<stream>", which no expectation here uses,
    // so an unexpected kind of body shows up as a failed comparison.
    if (r.body_is_empty()) return "<none>";
    if (const auto* b = std::get_if<corvane::Bytes>(&r.body)) return b->to_string();
    return "<stream>";
}

constexpr const char* kPlain = "text/plain; charset=utf-8";

}  // namespace

// Runs each builder for GET and HEAD. HEAD must announce the length that GET would send, for
// example 16 for "400 Bad Request\n" with its newline, while carrying no body itself.
TEST(ErrorAnswers, NamedBuildersTable) {
    struct Case {
        corvane::http::wire::Response (*build)(bool);
        std::uint16_t status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {response::bad_request, 400, "400 Bad Request\n"},
        {response::forbidden, 403, "403 Forbidden\n"},
        {response::not_found, 404, "404 Not Found\n"},
        {response::method_not_allowed, 405, "405 Method Not Allowed\n"},
        {response::payload_too_large, 413, "413 Payload Too Large\n"},
    };
    for (const auto& c : cases) {
        for (bool head : {false, true}) {
            SCOPED_TRACE(c.text + (head ? " HEAD" : " GET"));
            const auto r = c.build(head);
            EXPECT_EQ(r.status, c.status);
            Fields want = {{"content-type", kPlain}};
            // Allow stands between content-type and content-length, so it has to be pushed before
            // the length for the ordered comparison to hold.
            if (c.status == 405) want.push_back({"allow", "GET, HEAD"});
            want.push_back({"content-length", std::to_string(c.text.size())});
            EXPECT_EQ(r.fields, want);
            EXPECT_EQ(body_text(r), head ? "<none>" : c.text);
        }
    }
}

// These two builders take no head flag, so the answer has its body whatever the request method
// was. The lengths count the newline: 25 characters plus one give 26 for the 500 text.
TEST(ErrorAnswers, InternalAndUnavailableKeepTheirBody) {
    const auto r500 = response::internal_error();
    EXPECT_EQ(r500.status, 500);
    EXPECT_EQ(r500.fields, (Fields{{"content-type", kPlain}, {"content-length", "26"}}));
    EXPECT_EQ(body_text(r500), "500 Internal Server Error\n");
    const auto r503 = response::service_unavailable();
    EXPECT_EQ(r503.status, 503);
    EXPECT_EQ(r503.fields, (Fields{{"content-type", kPlain}, {"content-length", "24"}}));
    EXPECT_EQ(body_text(r503), "503 Service Unavailable\n");
}

TEST(ErrorAnswers, CanonicalErrorStatusRangeAndAllow) {
    struct Case {
        std::uint16_t given, sent;
    };
    // Probes both edges of the accepted range: 100 and 999 pass unchanged, while 99 and 1000 turn
    // into 500. Only the status is replaced; the caller's text is sent in each case.
    for (auto c : {Case{99, 500}, Case{1000, 500}, Case{100, 100}, Case{999, 999},
                   Case{418, 418}}) {
        SCOPED_TRACE(c.given);
        const auto r = response::canonical_error(c.given, "teapot\n", false);
        EXPECT_EQ(r.status, c.sent);
        if (c.sent == 100) {
            // 1xx carries no content-length.
            EXPECT_EQ(r.fields, (Fields{{"content-type", kPlain}}));
        } else {
            EXPECT_EQ(r.fields, (Fields{{"content-type", kPlain}, {"content-length", "7"}}));
        }
        EXPECT_EQ(body_text(r), "teapot\n");
    }
    // Allow depends on the status alone, so it appears with custom text too. The length is that of
    // "no\n", although the head flag removes the body.
    const auto r405 = response::canonical_error(405, "no\n", true);
    EXPECT_EQ(r405.fields, (Fields{{"content-type", kPlain},
                                   {"allow", "GET, HEAD"},
                                   {"content-length", "3"}}));
    EXPECT_EQ(body_text(r405), "<none>");
}

TEST(HtmlEscape, EntitiesAndControlCharacters) {
    EXPECT_EQ(response::html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
    // Control characters, including tab, line breaks and DEL, are removed outright, not replaced
    // by an entity or a space.
    EXPECT_EQ(response::html_escape("\t\r\n\x01\x1f\x7f"), "");
    // U+0085 (C1) is dropped; U+00A0 and U+00E9 stay.
    EXPECT_EQ(response::html_escape("x\xC2\x85y\xC2\xA0z\xC3\xA9"), "xy\xC2\xA0z\xC3\xA9");
    EXPECT_EQ(response::html_escape("plain text / ok"), "plain text / ok");
}

// An empty listing is the fixed frame alone: 133 bytes before the items plus 22 after them make
// 155. Any edit to the page template changes these numbers.
TEST(Listing, EmptyPageIsExactly155Bytes) {
    const std::string head =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Directory listing</title>\n</head>\n<body>\n<h1>Directory listing</h1>\n<ul>\n";
    const std::string tail = "</ul>\n</body>\n</html>\n";
    // Guards the expected text itself, so that a slip in the literal above is told apart from a
    // wrong page.
    ASSERT_EQ(head.size(), 133u);
    const auto r = response::directory_listing_response({}, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.fields,
              (Fields{{"content-type", "text/html; charset=utf-8"},
                      {"x-content-type-options", "nosniff"},
                      {"content-security-policy",
                       "default-src 'none'; base-uri 'none'; form-action 'none'"},
                      {"referrer-policy", "no-referrer"},
                      {"content-length", "155"}}));
    EXPECT_EQ(body_text(r), head + tail);
}

// Each name is written twice under different rules: percent-encoded in the href and HTML-escaped
// in the label. The entries are not in alphabetical order, and the page must keep the order it was
// given.
TEST(Listing, EntriesAreEncodedAndEscaped) {
    const corvane::fs::Listing entries = {
        {"docs", true},
        {"report&final.txt", false},
        {"tab\there", false},
        {"caf\xC3\xA9 <x>", false},
        {"it's", true},
    };
    const auto r = response::directory_listing_response(entries, false);
    const std::string page = body_text(r);
    // The tab shows the difference: the link keeps it as %09 so it still reaches the file, while
    // the label drops it. In the link, é becomes one escape per UTF-8 byte, %C3%A9. A directory's
    // slash is added after encoding, otherwise it would become %2F.
    const std::string items =
        "<li><a href=\"docs/\">docs/</a></li>\n"
        "<li><a href=\"report%26final.txt\">report&amp;final.txt</a></li>\n"
        "<li><a href=\"tab%09here\">tabhere</a></li>\n"
        "<li><a href=\"caf%C3%A9%20%3Cx%3E\">caf\xC3\xA9 &lt;x&gt;</a></li>\n"
        "<li><a href=\"it%27s/\">it&#x27;s/</a></li>\n";
    EXPECT_NE(page.find("<ul>\n" + items + "</ul>\n"), std::string::npos) << page;
    // The length counts bytes of the finished page, so é in a label counts as two.
    EXPECT_EQ(*r.find("content-length"), std::to_string(page.size()));
}

// A browser resolves a relative link against the part of the URL up to its last slash, so from
// "/my docs" a bare "a.txt" would lead to "/a.txt". The prefix is encoded like a name, and the
// labels stay without it.
TEST(Listing, DirectoryNamePrefixesEveryLink) {
    // Requested as "/my docs" (no trailing slash): links must point inside it.
    const corvane::fs::Listing entries = {{"a.txt", false}, {"sub", true}};
    const auto r = response::directory_listing_response(entries, false, "my docs");
    const std::string page = body_text(r);
    EXPECT_NE(page.find("<li><a href=\"my%20docs/a.txt\">a.txt</a></li>\n"
                        "<li><a href=\"my%20docs/sub/\">sub/</a></li>\n"),
              std::string::npos)
        << page;
}

// Unlike the error builders, a HEAD listing leaves content-length out instead of stating what GET
// would send. Referrer-policy being last shows that nothing was appended after the fixed headers.
TEST(Listing, HeadHasNoLengthAndNoBody) {
    const auto r = response::directory_listing_response({{"a", false}}, true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.find("content-length"), nullptr);
    EXPECT_EQ(r.fields.back().name, "referrer-policy");
    EXPECT_EQ(body_text(r), "<none>");
}

// The plan puts content-length first, yet the answer has it last: it is taken out of the plan's
// fields, judged by status and head flag, and appended again if it is to be sent.
TEST(Planned, LengthRules) {
    HeaderMapPlan plan;
    plan.push("content-length", "1234");
    plan.push("content-type", "text/plain; charset=utf-8");
    plan.push("etag", "W/\"1234-1-2\"");

    const auto head = response::planned_response(200, plan, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.fields, (Fields{{"content-type", "text/plain; charset=utf-8"},
                                   {"etag", "W/\"1234-1-2\""},
                                   {"content-length", "1234"}}));
    EXPECT_TRUE(head.body_is_empty());

    // Without the head flag the planned 1234 is not trusted, and the length becomes 0.
    const auto get = response::planned_response(200, plan, false);
    EXPECT_EQ(*get.find("content-length"), "0");
    EXPECT_EQ(get.fields.back().name, "content-length");

    // A 304 drops the length for both methods, even though the plan supplies a valid one.
    for (bool is_head : {false, true}) {
        const auto not_modified = response::planned_response(304, plan, is_head);
        EXPECT_EQ(not_modified.find("content-length"), nullptr);
    }

    struct Case {
        const char* value;
        const char* sent;  // nullptr: no content-length
    };
    // The planned value is parsed as an unsigned 64-bit number and written out afresh, so "+7" is
    // sent as "7". Trailing characters, a minus sign or an empty value drop the header.
    // 18446744073709551615 is the largest value that fits; one more is dropped, not wrapped to 0.
    for (auto c : {Case{"+7", "7"}, Case{"7x", nullptr}, Case{"", nullptr}, Case{"-1", nullptr},
                   Case{"18446744073709551615", "18446744073709551615"},
                   Case{"18446744073709551616", nullptr}}) {
        SCOPED_TRACE(c.value);
        HeaderMapPlan p;
        p.push("content-length", c.value);
        const auto r = response::planned_response(200, p, true);
        const auto* cl = r.find("content-length");
        if (c.sent) {
            ASSERT_NE(cl, nullptr);
            EXPECT_EQ(*cl, c.sent);
        } else {
            EXPECT_EQ(cl, nullptr);
        }
    }
    // The upper status limit is the same as in canonical_error: 1000 becomes 500.
    EXPECT_EQ(response::planned_response(1000, plan, false).status, 500);
}
