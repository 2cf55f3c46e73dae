/*
 * Checks ParsedUrl::parse on tables of accepted and refused URLs, and the codes and texts of
 * ClientError. An accepted URL is split into host, port, path and a scheme flag, and authority()
 * must match them; a refused one gives an error kind plus a reason or scheme. Rows with several
 * faults pin the order of the checks, so moving a check in the parser can break rows that look
 * unrelated. The last test builds errors directly, without parsing.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/error.hpp"
#include "client/url.hpp"

namespace {

using corvane::client::ClientError;
using corvane::client::ClientErrorKind;
using corvane::client::ParsedUrl;

struct GoodCase {
    std::string url;
    // Held without brackets; authority puts them back for ::1 but not for a bracketed plain name
    // such as [h].
    std::string host;
    std::uint16_t port;
    // Keeps the query, drops the fragment, and is "/" when the URL has no path.
    std::string path;
    bool https;
    std::string authority;
};

class UrlParses : public ::testing::TestWithParam<GoodCase> {};

TEST_P(UrlParses, SplitsHostPortAndPath) {
    const GoodCase& c = GetParam();
    auto r = ParsedUrl::parse(c.url);
    // A failed parse has to end the test here, because the lines below read the result through
    // r->.
    ASSERT_TRUE(r) << c.url << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->is_https, c.https);
    EXPECT_EQ(r->authority(), c.authority);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParses,
    ::testing::Values(
        GoodCase{"http://h", "h", 80, "/", false, "h"},
        GoodCase{"https://h", "h", 443, "/", true, "h"},
        GoodCase{"http://h:8080/a/b?x=1#top", "h", 8080, "/a/b?x=1", false, "h:8080"},
        GoodCase{"http://h/p#a#b", "h", 80, "/p", false, "h"},
        GoodCase{"http://h//a/../b", "h", 80, "//a/../b", false, "h"},
        GoodCase{"http://h/%2e%2E/x?q=%20", "h", 80, "/%2e%2E/x?q=%20", false, "h"},
        GoodCase{"http://H.Example", "H.Example", 80, "/", false, "H.Example"},
        GoodCase{"http://h:+80", "h", 80, "/", false, "h"},
        GoodCase{"http://h:0080", "h", 80, "/", false, "h"},
        GoodCase{"http://h:0", "h", 0, "/", false, "h:0"},
        GoodCase{"http://h:65535", "h", 65535, "/", false, "h:65535"},
        GoodCase{"http://[::1]:8080/", "::1", 8080, "/", false, "[::1]:8080"},
        GoodCase{"https://[::1]", "::1", 443, "/", true, "[::1]"},
        GoodCase{"http://[h]", "h", 80, "/", false, "h"},
        GoodCase{"https://h:443", "h", 443, "/", true, "h"},
        GoodCase{"https://h:80", "h", 80, "/", true, "h:80"},
        GoodCase{"http://-a..b-", "-a..b-", 80, "/", false, "-a..b-"},
        // White space is trimmed at the ends only (tab, CR, LF, NBSP, ideographic space).
        GoodCase{" \t\r\nhttp://h/x \n", "h", 80, "/x", false, "h"},
        GoodCase{"\xC2\xA0http://h\xE3\x80\x80", "h", 80, "/", false, "h"},
        // Non-ASCII bytes in the path are no control characters.
        GoodCase{"http://h/caf\xC3\xA9", "h", 80, "/caf\xC3\xA9", false, "h"}));

struct BadCase {
    std::string url;
    ClientErrorKind kind;
    std::string text;  // reason or scheme
};

class UrlRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(UrlRefused, WithItsCaseAndReason) {
    const BadCase& c = GetParam();
    auto r = ParsedUrl::parse(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << c.url << ": " << r.error().message();
    // reason() returns the bare scheme for UnsupportedScheme and an empty string for MissingHost.
    EXPECT_EQ(r.error().reason(), c.text) << c.url;
}

constexpr auto kInvalid = ClientErrorKind::InvalidUrl;
constexpr auto kScheme = ClientErrorKind::UnsupportedScheme;
constexpr auto kNoHost = ClientErrorKind::MissingHost;

INSTANTIATE_TEST_SUITE_P(
    Table, UrlRefused,
    ::testing::Values(
        BadCase{"", kInvalid, "empty URL"},
        BadCase{" \t\r\n", kInvalid, "empty URL"},
        BadCase{"http:/h", kInvalid, "missing scheme (expected http:// or https://)"},
        BadCase{"h", kInvalid, "missing scheme (expected http:// or https://)"},
        BadCase{"HTTP://h", kScheme, "HTTP"},
        BadCase{"ftp://h", kScheme, "ftp"},
        BadCase{"://h", kScheme, ""},
        BadCase{"ftp:// x", kScheme, "ftp"},  // the scheme is tested before spaces
        BadCase{"http://h/a\tb", kInvalid, "URL contains control characters"},
        BadCase{"http://h/a\rb", kInvalid, "URL contains control characters"},
        BadCase{"http://h/a\nb", kInvalid, "URL contains control characters"},
        BadCase{"http://h/a\x7f", kInvalid, "URL contains control characters"},
        BadCase{std::string("http://h/a\0b", 12), kInvalid, "URL contains control characters"},
        BadCase{"http://h/a b", kInvalid, "URL contains spaces"},
        BadCase{"http://u@h", kInvalid, "userinfo (user:pass@) not supported"},
        BadCase{"http://h/a@b", kInvalid, "userinfo (user:pass@) not supported"},
        BadCase{"http://h/?to=a@b", kInvalid, "userinfo (user:pass@) not supported"},
        BadCase{"http://h?x=1", kInvalid, "invalid characters in host: h?x=1"},
        BadCase{"http://h#top", kInvalid, "invalid characters in host: h#top"},
        BadCase{"http://a_b", kInvalid, "invalid characters in host: a_b"},
        BadCase{"http://h\xC3\xA9", kInvalid, "invalid characters in host: h\xC3\xA9"},
        BadCase{"http://h:", kInvalid, "invalid port number"},
        BadCase{"http://h:65536", kInvalid, "invalid port number"},
        BadCase{"http://h:-1", kInvalid, "invalid port number"},
        BadCase{"http://h:8o", kInvalid, "invalid port number"},
        BadCase{"http://h:+", kInvalid, "invalid port number"},
        BadCase{"http://h:99999999999999999999", kInvalid, "invalid port number"},
        BadCase{"http://a_b:99999", kInvalid, "invalid port number"},  // port before host
        BadCase{"http://", kNoHost, ""},
        BadCase{"http:///x", kNoHost, ""},
        BadCase{"http://:80", kNoHost, ""},
        BadCase{"http://:", kInvalid, "invalid port number"},
        BadCase{"http://a:b:c", kInvalid, "IPv6 literals must be enclosed in brackets"},
        BadCase{"http://::1", kInvalid, "IPv6 literals must be enclosed in brackets"},
        BadCase{"http://[::1", kInvalid, "unclosed bracket in IPv6 literal"},
        BadCase{"http://[::1]x", kInvalid, "invalid characters after IPv6 bracket"},
        BadCase{"http://[::1]:", kInvalid, "invalid port number"},
        BadCase{"http://[]", kNoHost, ""},
        BadCase{"http://[]:80", kNoHost, ""},
        BadCase{"http://[fe80::1%25en0]", kInvalid, "invalid characters in host: fe80::1%25en0"}));

TEST(ClientErrorText, EveryCaseHasItsMessage) {
    struct Row {
        ClientError error;
        // The codes run from 0 to 11 in the order of the rows.
        std::uint8_t code;
        std::string message;
    };
    // body_too_large takes the limit first and the actual size second, while its message prints
    // the size first. The largest unsigned 64-bit value shows that the limit is printed unsigned;
    // as a signed number it would read -1.
    const Row rows[] = {
        {ClientError::invalid_url("empty URL"), 0, "invalid URL: empty URL"},
        {ClientError::unsupported_scheme("ftp"), 1, "unsupported scheme: ftp"},
        {ClientError::missing_host(), 2, "missing host in URL"},
        {ClientError::invalid_header("header name is empty"), 3,
         "invalid header: header name is empty"},
        {ClientError::body_too_large(10, 20), 4, "request body too large: 20 bytes (limit: 10)"},
        {ClientError::timeout("request timed out"), 5, "timeout: request timed out"},
        {ClientError::dns_error("x"), 6, "DNS error: x"},
        {ClientError::connect_error("refused"), 7, "connection error: refused"},
        {ClientError::tls_error("no"), 8, "TLS error: no"},
        {ClientError::protocol_error("bad"), 9, "protocol error: bad"},
        {ClientError::response_body_too_large(18446744073709551615ull), 10,
         "response body too large: limit=18446744073709551615"},
        {ClientError::io(corvane::IoError::from_errno(2)), 11,
         "I/O error: No such file or directory (os error 2)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.error.code(), r.code);
        EXPECT_EQ(r.error.message(), r.message);
    }
    // The two numbers differ, so swapped arguments or accessors would show.
    const ClientError big = ClientError::body_too_large(10, 20);
    EXPECT_EQ(big.limit(), 10u);
    EXPECT_EQ(big.actual(), 20u);
    // Error number 2 is ENOENT. reason() gives the system's text without the "I/O error: " prefix
    // that message() adds, and the number itself stays readable through io_error().
    const ClientError io = ClientError::io(corvane::IoError::from_errno(2));
    EXPECT_EQ(io.reason(), "No such file or directory (os error 2)");
    EXPECT_EQ(io.io_error().raw_os_error(), 2);
}

}  // namespace
