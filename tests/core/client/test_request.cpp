/*
 * Checks a client request from header validation through to its HTTP/1.1 bytes, and the conversion
 * of a raw response into a ClientResponse. In the builder, url() and header() report a refusal at
 * once, while build() refuses what only shows in the whole request. The built request then goes to
 * build_request_message, which has checks of its own and turns down some values that the builder
 * took. Further tests cover method bytes, durations and the default configuration. No test sends a
 * request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/config.hpp"
#include "client/http_client.hpp"
#include "client/request.hpp"
#include "client/response.hpp"
#include "build_request.hpp"

namespace {

using namespace corvane::client;
using test::make_request;

struct HeaderCase {
    std::string name;
    std::string value;
    std::string reason;  // empty: accepted
};

class HeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheck, ReportsTheFirstFailure) {
    const HeaderCase& c = GetParam();
    auto r = request::validate_header(c.name, c.value);
    if (c.reason.empty()) {
        EXPECT_TRUE(r) << r.error().message();
        return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientErrorKind::InvalidHeader);
    EXPECT_EQ(r.error().reason(), c.reason);
}

// The rows also fix the order of the checks: an empty name wins over the CR in its value, and a
// bad name byte over a bad value. Only the first bad name byte is reported, so a name starting
// with 0xC3 0xA9 gives 0xc3. In the last row the null byte is reported although CR stands before
// it; the length 3 is needed because a plain literal would end at the null.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderCheck,
    ::testing::Values(
        HeaderCase{"x-custom", "v", ""},
        HeaderCase{"!#$%&'*+-.^_`|~Az09", "", ""},
        HeaderCase{"X", "a\tb\x01\x7f\xC3\xA9", ""},  // every other value byte passes
        HeaderCase{"", "a\rb", "header name is empty"},
        HeaderCase{"Content Type", "v", "invalid character in header name: 0x20"},
        HeaderCase{"X:Y", "v", "invalid character in header name: 0x3a"},
        HeaderCase{"X\x7f", "v", "invalid character in header name: 0x7f"},
        HeaderCase{"a\tb", "v", "invalid character in header name: 0x09"},
        HeaderCase{"\xC3\xA9t\xC3\xA9", "v", "invalid character in header name: 0xc3"},
        HeaderCase{"a b", "\r", "invalid character in header name: 0x20"},
        HeaderCase{"X", "a\r\nb", "header value contains CR or LF"},
        HeaderCase{"X", "a\nb", "header value contains CR or LF"},
        HeaderCase{"X", std::string("a\r\0", 3), "header value contains null byte"}));


// Names are compared with their case here, so both spellings of x-custom stay while the second
// Accept overwrites the first: four pairs leave three entries.
TEST(RequestBuilder, KeepsExactNamesAndTheLastValue) {
    ClientRequest r = make_request(ClientMethod::Post, "http://h/x",
                            {{"x-custom", "1"}, {"X-Custom", "2"}, {"Accept", "a"},
                             {"Accept", "b"}},
                            ClientBody{1, 2});
    EXPECT_EQ(r.headers().size(), 3u);
    EXPECT_EQ(r.headers().at("x-custom"), "1");
    EXPECT_EQ(r.headers().at("X-Custom"), "2");
    EXPECT_EQ(r.headers().at("Accept"), "b");
    EXPECT_EQ(r.method(), ClientMethod::Post);
    EXPECT_EQ(r.url().path, "/x");
    ASSERT_TRUE(r.body());
    EXPECT_EQ(*r.body(), (ClientBody{1, 2}));
}

TEST(RequestBuilder, RefusesWhatCannotBeBuilt) {
    {
        ClientRequestBuilder b(ClientMethod::Get);
        auto r = std::move(b).build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid URL: URL not set");
    }
    for (ClientMethod m : {ClientMethod::Get, ClientMethod::Head}) {
        ClientRequestBuilder b(m);
        ASSERT_TRUE(b.url("http://h"));
        // An empty body still counts as a body, so the refusal depends on whether one was set and
        // not on its length.
        b.body({});
        auto r = std::move(b).build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "protocol error: GET and HEAD requests must not have a body");
    }
    {
        ClientRequestBuilder b(ClientMethod::Get);
        // Both setters refuse at the call, before build(), and a refused URL does not stop the
        // header that follows from being checked.
        auto u = b.url("ftp://h");
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().kind(), ClientErrorKind::UnsupportedScheme);
        auto h = b.header("a b", "v");
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().kind(), ClientErrorKind::InvalidHeader);
    }
    // Delete takes a body; a later URL replaces an earlier one.
    ClientRequestBuilder b(ClientMethod::Delete);
    ASSERT_TRUE(b.url("http://a"));
    ASSERT_TRUE(b.url("http://b:81"));
    b.body({'x'});
    auto r = std::move(b).build();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url().host, "b");
    EXPECT_EQ(r->url().port, 81);
}

TEST(ClientMethodTable, BytesTextsAndNames) {
    // The position in both arrays is the byte value, so GET is 0 and PATCH is 5. The order is part
    // of what is tested, and 6 is the first byte without a method.
    const char* texts[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};
    const char* names[] = {"Get", "Head", "Post", "Put", "Delete", "Patch"};
    for (std::uint8_t i = 0; i < 6; ++i) {
        auto m = client_method_from_byte(i);
        ASSERT_TRUE(m);
        EXPECT_EQ(client_method_text(*m), texts[i]);
        EXPECT_EQ(client_method_name(*m), names[i]);
    }
    EXPECT_FALSE(client_method_from_byte(6));
}

// Negative input and NaN give zero, and seconds that do not fit 64 bits give max(): 1e19 is still
// below 2^64, while 18446744073709551616.0 is exactly 2^64 and saturates. Rounding can fill a
// whole second: 0.9999999999 s is 999999999.9 ns, which rounds to 1000000000 and must become 1 s
// and 0 ns. Near 2^32 neighbouring doubles lie 2^-20 s apart, which is why the literal ending in
// .000001 yields 954 ns and not 1000.
TEST(ClientDurationFromSecs, RoundsToTheNearestNanosecond) {
    struct Row {
        double secs;
        ClientDuration want;
    };
    const Row rows[] = {
        {0.0, {0, 0}},
        {-0.0, {0, 0}},
        {-1.0, {0, 0}},
        {std::nan(""), {0, 0}},
        {0.0000000004, {0, 0}},
        {0.0000000006, {0, 1}},
        {0.0000000005, {0, 1}},  // the double is slightly above half a nanosecond
        {1.5, {1, 500'000'000}},
        {0.9999999999, {1, 0}},  // carries into the seconds
        {10.0, {10, 0}},
        {0.25, {0, 250'000'000}},
        {4294967296.000001, {4294967296, 954}},  // exact value 4294967296.00000095367...
        {1e19, {10'000'000'000'000'000'000ull, 0}},
        {18446744073709551616.0, ClientDuration::max()},
        {std::numeric_limits<double>::infinity(), ClientDuration::max()},
        {std::numeric_limits<double>::denorm_min(), {0, 0}},
    };
    for (const Row& r : rows) {
        const ClientDuration d = ClientDuration::from_secs_f64(r.secs);
        EXPECT_EQ(d.secs, r.want.secs) << r.secs;
        EXPECT_EQ(d.nanos, r.want.nanos) << r.secs;
    }
}

TEST(ClientConfigDefaults, MatchTheDefaultPythonConfig) {
    const ClientConfig c;
    EXPECT_EQ(c.max_response_body_bytes, std::optional<std::uint64_t>(10485760));
    EXPECT_EQ(c.connect_timeout, ClientDuration::from_secs(10));
    EXPECT_EQ(c.request_timeout, ClientDuration::from_secs(30));
    EXPECT_TRUE(c.verify_tls);
    // A client built without arguments must hold this same configuration, so the values checked
    // above apply to it too.
    EXPECT_EQ(HttpClient().config(), c);
}

TEST(ResponseConversion, KeepsTheLastQualifyingValueUnderALowerCaseName) {
    // A list of pairs keeps repeated names in order, which the last-wins rule depends on. Tab,
    // space and tilde pass in a value, while 0x01 or the bytes 0xC3 0xA9 make the whole value
    // unusable.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"X-A", "1"},       {"x-a", "2"},        // repeated: the last wins
        {"X-B", "1"},       {"X-B", "caf\xC3\xA9"},  // dropped value: the earlier stays
        {"X-C", "\x01"},                          // no qualifying value: no entry
        {"X-D", ""},                              // empty qualifies
        {"X-E", "a\tb ~"},
        {"Content-Type", "text/html; charset=utf-8"},
    };
    const ClientResponse r = response::build_client_response(204, fields, {});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.headers.size(), 5u);
    EXPECT_EQ(r.headers.at("x-a"), "2");
    EXPECT_EQ(r.headers.at("x-b"), "1");
    EXPECT_EQ(r.headers.count("x-c"), 0u);
    EXPECT_EQ(r.headers.at("x-d"), "");
    EXPECT_EQ(r.headers.at("x-e"), "a\tb ~");
    EXPECT_EQ(r.headers.at("content-type"), "text/html; charset=utf-8");
}

// ---- the request message -------------------------------------------------------

std::string message_of(const ClientRequest& r) {
    // EXPECT is used because ASSERT needs a function returning void. On failure the test goes on
    // with an empty string, so *m is not read without a value.
    auto m = http_client::build_request_message(r);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::string();
}

TEST(RequestMessage, AddsHostAndUserAgentAndFramesTheBody) {
    // The target keeps the query and drops the fragment, names come out in lower case, and the
    // computed headers follow the caller's. The host line has a port because 8080 is not the http
    // default.
    const std::string m = message_of(
        make_request(ClientMethod::Post, "http://h:8080/a?b=1#frag", {{"X-One", "1"}}, ClientBody{'h', 'i'}));
    EXPECT_EQ(m,
              "POST /a?b=1 HTTP/1.1\r\n"
              "x-one: 1\r\n"
              "host: h:8080\r\n"
              "user-agent: corvane-client/0.1\r\n"
              "content-length: 2\r\n"
              "\r\n"
              "hi");
}

TEST(RequestMessage, BodilessFraming) {
    EXPECT_EQ(message_of(make_request(ClientMethod::Get, "http://[::1]/")),
              "GET / HTTP/1.1\r\nhost: [::1]\r\nuser-agent: corvane-client/0.1\r\n\r\n");
    // Methods with body semantics say so even for an empty or absent body.
    EXPECT_EQ(message_of(make_request(ClientMethod::Put, "http://h")),
              "PUT / HTTP/1.1\r\nhost: h\r\nuser-agent: corvane-client/0.1\r\n"
              "content-length: 0\r\n\r\n");
    // DELETE differs from PUT here: even with a body set, an empty one adds no content-length.
    EXPECT_EQ(message_of(make_request(ClientMethod::Delete, "http://h", {}, ClientBody{})),
              "DELETE / HTTP/1.1\r\nhost: h\r\nuser-agent: corvane-client/0.1\r\n\r\n");
}

TEST(RequestMessage, CallerHostAndUserAgentReplaceTheComputedOnes) {
    for (const char* host : {"host", "Host", "HOST"}) {
        const std::string m = message_of(make_request(ClientMethod::Get, "http://h:81/",
                                               {{host, "other"}, {"User-Agent", "me"}}));
        EXPECT_NE(m.find("host: other\r\n"), std::string::npos) << m;
        EXPECT_NE(m.find("user-agent: me\r\n"), std::string::npos) << m;
        // The computed values must be absent as well, since a message with two host lines would
        // still satisfy the searches above.
        EXPECT_EQ(m.find("h:81"), std::string::npos) << m;
        EXPECT_EQ(m.find("corvane-client"), std::string::npos) << m;
    }
}

TEST(RequestMessage, GroupsNamesThatDifferOnlyInCase) {
    const std::string m = message_of(
        make_request(ClientMethod::Get, "http://h/", {{"X-A", "1"}, {"x-a", "2"}, {"X-B", "3"}}));
    // A line is "x-a: " (5 bytes), one value byte and CR LF, 8 in total, so the next one starts at
    // a + 8. The values must stay one byte long for that offset to hold.
    const auto a = m.find("x-a: ");
    ASSERT_NE(a, std::string::npos);
    const auto a2 = m.find("x-a: ", a + 1);
    ASSERT_NE(a2, std::string::npos);
    // The two x-a lines are adjacent, whatever order the map yields.
    EXPECT_EQ(m.compare(a + 8, 5, "x-a: "), 0) << m;
    EXPECT_NE(m.find("x-b: 3\r\n"), std::string::npos);
}

TEST(RequestMessage, RefusalsInTheirOrder) {
    struct Row {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<ClientBody> body;
        std::string reason;
    };
    const std::string long_name(65536, 'n');
    const std::string long_path = "/" + std::string(65533, 'p');  // 65534 bytes: fits
    // These rows pass the builder and fail only when the message is written. A bad character in
    // the target is reported ahead of its excess length. The too-long path is "/" plus 65534
    // letters, 65535 bytes, one more than long_path, so the two pin the limit from both sides.
    const Row rows[] = {
        {"http://h/a<b", {}, {}, "invalid uri character"},
        {"http://h/a>b", {}, {}, "invalid uri character"},
        {"http://h/a`b", {}, {}, "invalid uri character"},
        {"http://h/a?x=\"", {}, {}, "invalid uri character"},
        {"http://h/a?x=<", {}, {}, "invalid uri character"},
        {"http://h/" + std::string(65534, 'p'), {}, {}, "uri too long"},
        {"http://h/a<" + std::string(65534, 'p'), {}, {}, "invalid uri character"},
        {"http://h/a", {{long_name, "v"}}, {}, "invalid HTTP header name"},
        {"http://h/a", {{"X", "a\x01"}}, {}, "failed to parse header value"},
        {"http://h/a", {{"X", "a\x7f"}}, {}, "failed to parse header value"},
        {"http://h/a<", {{"X", "a\x01"}}, {}, "invalid uri character"},  // target first
        {"http://h/a", {{"Content-Length", "3"}}, ClientBody{'a', 'b'},
         "content-length does not match the body"},
        {"http://h/a", {{"Transfer-Encoding", "chunked"}}, ClientBody{'a'},
         "transfer-encoding cannot be set on a request with a complete body"},
    };
    for (const Row& row : rows) {
        ClientRequestBuilder b(ClientMethod::Post);
        ASSERT_TRUE(b.url(row.url));
        for (const auto& [n, v] : row.headers) ASSERT_TRUE(b.header(n, v));
        if (row.body) b.body(*row.body);
        auto req = std::move(b).build();
        ASSERT_TRUE(req);
        auto m = http_client::build_request_message(*req);
        ASSERT_FALSE(m) << row.url.substr(0, 40);
        EXPECT_EQ(m.error().kind(), ClientErrorKind::ProtocolError);
        EXPECT_EQ(m.error().reason(), row.reason) << row.url.substr(0, 40);
    }
    // What passes: a query may hold '`', a path '"', bytes from 0x80 up; a tab in a
    // value; a caller's content-length equal to the body's; the longest target.
    const std::string ok = message_of(make_request(
        ClientMethod::Post, "http://h/\"{}|^\xC3\xA9?`{}", {{"X", "a\tb\x80"}, {"content-length", "1"}},
        ClientBody{'z'}));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(ok.rfind("POST /\"{}|^\xC3\xA9?`{} HTTP/1.1\r\n", 0), 0u) << ok;
    // The first and last match coincide unless the line occurs twice, so a computed length sent
    // beside the caller's would show here.
    EXPECT_EQ(ok.find("content-length: 1\r\n"), ok.rfind("content-length: 1\r\n")) << ok;
    EXPECT_TRUE(http_client::build_request_message(make_request(ClientMethod::Get, "http://h" + long_path)));
}

}  // namespace
