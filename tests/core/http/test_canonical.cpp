/*
 * Checks the path a response takes from construction to the form the engine writes: status
 * validation, header and length normalization, conversion to wire fields, and the fixed error
 * bodies. The helpers turn plain name/value lists into header blocks and back, so expectations
 * compare spelling, order and duplicates exactly. Normalization settles which framing headers and
 * which body remain, while conversion keeps what it is given or refuses it with a typed error.
 * Several tests remember a buffer's address before handing it over and compare it afterwards,
 * which shows that body bytes are moved or shared, not copied.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "http/canonical.hpp"

namespace corvane::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A refused field is recorded as a failure under its name and the loop goes on, so the returned
// block then lacks that field and later comparisons may fail too.
HeaderBlock block_of(const Fields& fields) {
    HeaderBlock b;
    for (const auto& [n, v] : fields) EXPECT_TRUE(b.push_str(n, v).has_value()) << n;
    return b;
}

// Copies names and values into owned strings in iteration order, without folding case or merging
// repeats; comparing the result therefore also tests the order and spelling of the stored fields.
Fields fields_of(const HeaderBlock& b) {
    Fields out;
    for (const auto& f : b) out.emplace_back(f.name.as_str(), f.value.as_str());
    return out;
}

// The status is assigned as a raw number, bypassing StatusCode::create, so tests can build
// responses with codes such as 0 or 1000 and see how later steps treat them.
Response make_response(std::uint16_t status, const Fields& fields, CanonicalBody body) {
    Response r;
    r.status = status;
    r.headers = block_of(fields);
    r.body = std::move(body);
    return r;
}

CanonicalBody bytes_body(std::string_view text) {
    return CanonicalBody::from_bytes(Bytes::copy_from(text));
}

TEST(StatusCode, AcceptsOnlyThreeDigitCodes) {
    // 100 and 999 are the two ends of the accepted range; 599 and 999 show that a code needs no
    // registered meaning, only three digits.
    for (std::uint16_t code : {100, 200, 599, 999}) {
        auto s = StatusCode::create(code);
        ASSERT_TRUE(s.has_value()) << code;
        EXPECT_EQ(s->as_u16(), code);
    }
    // 99 and 1000 lie just outside the range, 0 is the value of an unset status, and 65535 is the
    // largest the type can hold.
    for (std::uint16_t code : {0, 99, 1000, 65535}) {
        auto s = StatusCode::create(code);
        ASSERT_FALSE(s.has_value()) << code;
        EXPECT_EQ(s.error().kind(), ResponseConstructionError::Kind::InvalidStatus);
        EXPECT_EQ(s.error().message(), fmt::format("invalid status code: {}", code));
    }
}

TEST(ResponseBuilder, NeedsAStatusAndMovesTheBody) {
    // With no status set, the builder fails only when body() finishes it, and the error reports
    // the unset status as 0.
    ResponseBuilder unset;
    auto none = std::move(unset).body(bytes_body("x"));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "invalid status code: 0");

    ResponseBuilder b;
    ASSERT_TRUE(b.headers.push_str("X-A", "1").has_value());
    b.status = StatusCode::create(201)->as_u16();
    auto data = Bytes::copy_from(std::string_view("hello"));
    // Taken before the move, since data must not be read for it afterwards; finding the same
    // address in the finished response proves that the five bytes were not copied.
    const auto* storage = data.data();
    auto r = std::move(b).body(CanonicalBody::from_bytes(std::move(data)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(fields_of(r->headers), (Fields{{"X-A", "1"}}));
    ASSERT_NE(r->body.bytes(), nullptr);
    EXPECT_EQ(r->body.bytes()->data(), storage);
}

TEST(Canonical, NormalizeResponse) {
    // Empty is a body without a buffer, while Bytes0 carries a buffer of length zero. Both get
    // content-length 0 on a plain 200, yet their kinds stay distinct.
    enum BodyKind { Empty, Bytes5, Bytes0 };
    struct Case {
        const char* label;
        std::uint16_t status;
        BodyKind body;
        bool is_head;
        Fields in, out;
        CanonicalBody::Kind out_body;
    };
    using K = CanonicalBody::Kind;
    // The computed length is appended last, in lower case: in the first row Connection and the
    // stale 99 go, X-A stays, and "hello" gives 5. Statuses 1xx, 204 and 304 lose both body and
    // length, but 205 still gets a 0. For HEAD the length is taken from the body before it is
    // dropped, so "hello" leaves content-length 5 with an Empty body; a body already empty yields
    // no length at all, not a 0.
    const Case cases[] = {
        {"hop-by-hop and stale length replaced", 200, Bytes5, false,
         {{"Connection", "close"}, {"Content-Length", "99"}, {"X-A", "1"}},
         {{"X-A", "1"}, {"content-length", "5"}}, K::Bytes},
        {"empty body gets zero", 200, Empty, false, {}, {{"content-length", "0"}}, K::Empty},
        {"zero-length buffer stays a buffer", 200, Bytes0, false, {}, {{"content-length", "0"}},
         K::Bytes},
        {"every content-length goes", 200, Bytes5, false,
         {{"CONTENT-LENGTH", "1"}, {"X-B", "2"}, {"content-length", "2"}},
         {{"X-B", "2"}, {"content-length", "5"}}, K::Bytes},
        {"204", 204, Bytes5, false, {{"Content-Length", "5"}, {"X-A", "1"}}, {{"X-A", "1"}},
         K::Empty},
        {"304", 304, Bytes5, false, {{"content-length", "5"}}, {}, K::Empty},
        {"101", 101, Bytes5, false, {{"Upgrade", "x"}}, {}, K::Empty},
        {"100", 100, Empty, false, {}, {}, K::Empty},
        {"199", 199, Bytes5, false, {}, {}, K::Empty},
        {"205 is not exempt", 205, Empty, false, {}, {{"content-length", "0"}}, K::Empty},
        {"HEAD keeps the dropped length", 200, Bytes5, true, {{"Content-Length", "7"}},
         {{"content-length", "5"}}, K::Empty},
        {"HEAD of an empty body has none", 200, Empty, true, {{"Content-Length", "7"}}, {},
         K::Empty},
        {"HEAD of a 304", 304, Bytes5, true, {}, {}, K::Empty},
    };
    for (const auto& c : cases) {
        // Built anew for each row because the response takes ownership of it; the table holds just
        // the kind.
        CanonicalBody body = c.body == Empty    ? CanonicalBody::empty()
                             : c.body == Bytes5 ? bytes_body("hello")
                                                : CanonicalBody::from_bytes(corvane::Bytes());
        auto r = canonical::normalize_response(make_response(c.status, c.in, std::move(body)),
                                               c.is_head);
        ASSERT_TRUE(r.has_value()) << c.label;
        EXPECT_EQ(r->status, c.status) << c.label;
        EXPECT_EQ(fields_of(r->headers), c.out) << c.label;
        EXPECT_EQ(r->body.kind(), c.out_body) << c.label;
        // Content is compared only where "hello" went in and a buffer must come out; the other
        // rows end with no buffer or with a zero-length one.
        if (c.out_body == K::Bytes && c.body == Bytes5) {
            EXPECT_EQ(r->body.bytes()->view(), "hello") << c.label;
        }
    }
}

TEST(Canonical, NormalizeKeepsTheBufferWithoutCopy) {
    auto data = Bytes::copy_from(std::string_view("hello"));
    const auto* storage = data.data();
    auto r = canonical::normalize_response(
        make_response(200, {}, CanonicalBody::from_bytes(std::move(data))), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body.bytes()->data(), storage);
}

TEST(Canonical, NormalizeMetadataInPlace) {
    HeaderBlock b = block_of({{"TE", "trailers"}, {"X-A", "1"}, {"content-length", "3"}});
    // No body is passed here, just its length, so the caller's 42 replaces the stored 3 and the
    // block itself is edited.
    ASSERT_TRUE(canonical::normalize_metadata(200, b, 42, true).has_value());
    EXPECT_EQ(fields_of(b), (Fields{{"X-A", "1"}, {"content-length", "42"}}));

    HeaderBlock big;
    // The largest 64-bit length must come out with its twenty digits intact, without wrapping or
    // turning negative.
    ASSERT_TRUE(canonical::normalize_metadata(200, big, UINT64_MAX, false).has_value());
    EXPECT_EQ(fields_of(big), (Fields{{"content-length", "18446744073709551615"}}));
}

TEST(Canonical, HopByHopNames) {
    // Mixed spellings show that matching ignores case.
    for (const char* name : {"connection", "Keep-Alive", "proxy-authenticate", "Proxy-Authorization",
                             "Proxy-Connection", "TE", "trailer", "Transfer-Encoding", "UPGRADE"})
        EXPECT_TRUE(canonical::is_hop_by_hop_header(name)) << name;
    // Near misses: a listed name with a prefix, a suffix or a plural ending must not match, nor
    // may the empty name. content-length is not in this set either; normalization removes it
    // separately.
    for (const char* name : {"x-upgrade", "upgrade-insecure-requests", "te2", "connections", "",
                             "content-length", "trailers"})
        EXPECT_FALSE(canonical::is_hop_by_hop_header(name)) << name;

    // Three removable fields stand side by side, so a loop that skipped the entry after each
    // erased one would leave Proxy-Connection behind. X-Upgrade and Vary must keep their order.
    HeaderBlock b = block_of({{"TE", "x"}, {"X-Upgrade", "1"}, {"Keep-Alive", "t"},
                              {"Proxy-Connection", "c"}, {"Transfer-Encoding", "chunked"},
                              {"Vary", "a"}});
    canonical::strip_hop_by_hop(b);
    EXPECT_EQ(fields_of(b), (Fields{{"X-Upgrade", "1"}, {"Vary", "a"}}));
}

TEST(Canonical, RemoveHeaderMatchesLoweredStoredNames) {
    HeaderBlock b = block_of({{"X-A", "1"}, {"Vary", "a"}, {"x-a", "2"}, {"X-AB", "3"}});
    // The name is given in lower case and removes both X-A and x-a, wherever they stand; X-AB
    // shows that a shared prefix is not enough.
    canonical::remove_header(b, "x-a");
    EXPECT_EQ(fields_of(b), (Fields{{"Vary", "a"}, {"X-AB", "3"}}));
}

TEST(Canonical, ToProtocolResponseKeepsOrderAndMovesBytes) {
    auto data = Bytes::copy_from(std::string_view("body"));
    const auto* storage = data.data();
    auto r = canonical::to_protocol_response(
        make_response(200, {{"Set-Cookie", "a"}, {"X-B", "1"}, {"set-cookie", "b"}},
                      CanonicalBody::from_bytes(std::move(data))));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // The two cookie fields stay separate, each with its own spelling and place around X-B;
    // joining or regrouping them would change the response.
    const std::vector<http::wire::Field> expected = {
        {"Set-Cookie", "a"}, {"X-B", "1"}, {"set-cookie", "b"}};
    EXPECT_EQ(r->fields, expected);
    const auto* body = std::get_if<Bytes>(&r->body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->data(), storage);
    EXPECT_EQ(body->view(), "body");

    auto empty = canonical::to_protocol_response(make_response(204, {}, CanonicalBody::empty()));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->body_is_empty());
    EXPECT_EQ(empty->status, 204);
}

TEST(Canonical, ToProtocolResponseRefusals) {
    // Response holds a plain integer, so conversion has to check the range itself; the error
    // carries the refused number.
    for (std::uint16_t status : {0, 99, 1000}) {
        auto r = canonical::to_protocol_response(make_response(status, {}, CanonicalBody::empty()));
        ASSERT_FALSE(r.has_value()) << status;
        EXPECT_EQ(r.error(), ResponseConstructionError::invalid_status(status));
    }
    // A valid header value that the engine still refuses (longer than it writes).
    auto r = canonical::to_protocol_response(
        make_response(200, {{"X-A", "1"}, {"X-Big", std::string(70 * 1024, 'v')}},
                      bytes_body("x")));
    // The value is 71680 bytes long and was accepted by the header block, so this refusal comes
    // from the conversion. The valid X-A before it does not let a partial response through.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ResponseConstructionError::Kind::InvalidHeader);
    EXPECT_EQ(r.error().message(), "invalid header: invalid header value (contains CR/LF/NUL)");
}

TEST(ResponseConstructionError, TextsAndDebugForms) {
    using E = ResponseConstructionError;
    struct Case {
        E error;
        std::string text, debug;
    };
    // The debug form quotes text payloads but not numbers. The mismatch row uses two different
    // numbers, 3 and 4, so swapping declared and actual would show.
    const Case cases[] = {
        {E::invalid_status(99), "invalid status code: 99", "InvalidStatus(99)"},
        {E::invalid_header(HeaderError::NameTooLong), "invalid header: header name too long",
         "InvalidHeader(NameTooLong)"},
        {E::forbidden_framing_header("te"), "forbidden framing header: te",
         "ForbiddenFramingHeader(\"te\")"},
        {E::body_already_consumed(), "response body already consumed", "BodyAlreadyConsumed"},
        {E::content_length_mismatch(3, 4), "content-length mismatch: declared 3, actual 4",
         "ContentLengthMismatch { declared: 3, actual: 4 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(CanonicalErrors, OneTextPerStatusSharedAsOneBuffer) {
    const std::vector<std::pair<std::uint16_t, std::string_view>> table{
        {400, "400 Bad Request\n"},       {403, "403 Forbidden\n"},
        {404, "404 Not Found\n"},         {405, "405 Method Not Allowed\n"},
        {408, "408 Request Timeout\n"},   {413, "413 Payload Too Large\n"},
        {414, "414 URI Too Long\n"},      {431, "431 Request Header Fields Too Large\n"},
        {500, "500 Internal Server Error\n"}, {501, "501 Not Implemented\n"},
        {503, "503 Service Unavailable\n"}, {504, "504 Gateway Timeout\n"}};
    for (const auto& [status, text] : table) {
        EXPECT_EQ(canonical::error_text(status), text) << status;
        // Held while the body is asked for a second time: equal addresses mean that both calls
        // give out the same buffer.
        const auto& body = canonical::error_body(status);
        EXPECT_EQ(body.view(), text) << status;
        EXPECT_EQ(canonical::error_body(status).data(), body.data()) << status;  // not copied
    }
    // Statuses without a text yield an empty one rather than a generic phrase; 502 is such a gap
    // between the listed 501 and 503.
    for (std::uint16_t none : {200, 401, 499, 502, 999}) {
        EXPECT_TRUE(canonical::error_text(none).empty()) << none;
        EXPECT_TRUE(canonical::error_body(none).empty()) << none;
    }
    EXPECT_EQ(canonical::kErrorContentType, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace corvane::http
