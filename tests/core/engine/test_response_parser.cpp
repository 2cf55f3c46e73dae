// The response parser on byte strings: whole responses, the same bytes split at every
// position, limits, interim answers, closes and malformed input.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/response_parser.hpp"

namespace {

using corvane::engine::ResponseFailure;
using corvane::engine::ResponseLimits;
using corvane::engine::ResponseMessage;
using corvane::engine::ResponseParser;
using State = ResponseParser::State;

std::string body_of(const ResponseMessage& m) { return {m.body.begin(), m.body.end()}; }

// Without arguments no body limit is set and the head may take 417,792 bytes. The body comes first
// because most callers vary it; a test that wants a smaller head passes {} for the body, as
// HeadLimit does.
ResponseLimits limits(std::optional<std::uint64_t> body = std::nullopt,
                      std::size_t head = 417'792) {
    // The struct takes the head limit before the body limit, the reverse of this function's
    // parameters.
    return ResponseLimits{head, body};
}

// One row of the table. A status of 0 switches the test to the failure branch, where `failure` is
// compared and `body` is ignored; with another status it is the other way round.
struct Case {
    const char* name;
    std::string bytes;
    bool close_after;  // the peer closes once the bytes are in
    std::optional<std::uint64_t> body_limit;
    int status;  // 0: a failure is expected
    std::string body;
    ResponseFailure failure = ResponseFailure::Malformed;
};

class Responses : public ::testing::TestWithParam<Case> {};

// Feeds the bytes in two pieces split at `at`, then closes if the case says so.
State run(const Case& c, std::size_t at, ResponseParser& p) {
    // A view suffices because the row outlives the call. `at` may equal the size, which makes the
    // second piece empty; a larger value would make substr throw.
    const std::string_view all(c.bytes);
    State s = p.feed(all.substr(0, at));
    // The first piece may already have decided the outcome, for example when it holds the whole
    // response, so the second is fed only while the parser still asks for input.
    if (s == State::NeedMore) s = p.feed(all.substr(at));
    // The close is what completes a body without a length and what turns a cut head, length or
    // chunk into ClosedEarly.
    if (s == State::NeedMore && c.close_after) s = p.finish();
    return s;
}

TEST_P(Responses, SameOutcomeAtEverySplit) {
    const Case& c = GetParam();
    // The upper bound is included, so n bytes give n + 1 splits. That also gives the empty input
    // of closed_before_anything its single pass.
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
        // Each split gets a new parser, so nothing carries over from the split before. The second
        // argument is true only for the answer to a HEAD request.
        ResponseParser p(limits(c.body_limit), false);
        const State s = run(c, at, p);
        if (c.status == 0) {
            ASSERT_EQ(s, State::Failed) << "split at " << at;
            EXPECT_EQ(p.error().failure, c.failure) << "split at " << at << ": "
                                                    << p.error().describe();
            continue;
        }
        // The error is described only in the Failed state; a parser that merely wants more input
        // has none to show.
        ASSERT_EQ(s, State::Done) << "split at " << at << ": "
                                  << (s == State::Failed ? p.error().describe() : "need more");
        const ResponseMessage m = p.take();
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(body_of(m), c.body) << "split at " << at;
    }
}

// The chunks hold 3 and 4 bytes, 7 in all, which is why the rows below pass with a limit of 7 and
// fail with 6. The extension on the second chunk must not reach the body.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n";

// Limits are tested on both sides of the edge: 4 bytes pass a limit of 4 and 5 fail. The last
// argument makes each row's name part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Responses,
    ::testing::Values(
        Case{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, {}, 200, "hello"},
        Case{"length_at_limit", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false, 4, 200,
             "abcd"},
        Case{"length_over_limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", false, 4, 0,
             "", ResponseFailure::BodyTooLarge},
        Case{"chunked", kChunked, false, {}, 200, "abcdefg"},
        Case{"empty_chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
             {}, 200, ""},
        Case{"status_below_100", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", false, {}, 0, "",
             ResponseFailure::Malformed},
        Case{"status_zero", "HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n", false, {}, 0, "",
             ResponseFailure::Malformed},
        Case{"chunked_at_limit", kChunked, false, 7, 200, "abcdefg"},
        Case{"chunked_over_limit", kChunked, false, 6, 0, "", ResponseFailure::BodyTooLarge},
        Case{"until_close", "HTTP/1.1 200 OK\r\n\r\nto the end", true, {}, 200, "to the end"},
        Case{"until_close_over_limit", "HTTP/1.1 200 OK\r\n\r\nabcde", true, 4, 0, "",
             ResponseFailure::BodyTooLarge},
        Case{"no_content", "HTTP/1.1 204 No Content\r\n\r\n", false, {}, 204, ""},
        Case{"not_modified_ignores_length", "HTTP/1.1 304 X\r\nContent-Length: 9\r\n\r\n", false,
             {}, 304, ""},
        Case{"interim_answers_skipped",
             "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
             "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
             false, {}, 201, "ok"},
        Case{"switching_protocols_is_final", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n",
             false, {}, 101, ""},
        Case{"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
                         "X-Sum: 1\r\n\r\n",
             false, {}, 0, "", ResponseFailure::Trailers},
        Case{"closed_before_anything", "", true, {}, 0, "", ResponseFailure::ClosedEarly},
        Case{"closed_mid_head", "HTTP/1.1 200 OK\r\nContent-Le", true, {}, 0, "",
             ResponseFailure::ClosedEarly},
        Case{"closed_mid_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, {}, 0,
             "", ResponseFailure::ClosedEarly},
        Case{"closed_mid_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
             true, {}, 0, "", ResponseFailure::ClosedEarly},
        Case{"closed_after_interim", "HTTP/1.1 100 Continue\r\n\r\n", true, {}, 0, "",
             ResponseFailure::ClosedEarly},
        Case{"bad_status", "HTTP/1.1 2x0 OK\r\n\r\n", false, {}, 0, "",
             ResponseFailure::Malformed},
        Case{"not_http", "hello there\r\n\r\n", false, {}, 0, "", ResponseFailure::Malformed}),
    [](const auto& info) { return std::string(info.param.name); });

// Names keep their spelling, and the two X-Dup fields stay separate entries. The bytes 0x01 and
// 0x7f each become 0x80, while a tab is kept and a field without a value yields an empty string.
TEST(ResponseParser, FieldsInArrivalOrderWithControlBytesMarked) {
    ResponseParser p(limits(), false);
    ASSERT_EQ(p.feed("HTTP/1.1 200 OK\r\nX-Dup: 1\r\nx-dup: 2\r\nX-Ctl: a\x01z\x7f\r\n"
                     "X-Tab: a\tb\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n"),
              State::Done);
    const ResponseMessage m = p.take();
    using Field = std::pair<std::string, std::string>;
    EXPECT_EQ(m.fields, (std::vector<Field>{{"X-Dup", "1"},
                                            {"x-dup", "2"},
                                            {"X-Ctl", "a\x80z\x80"},
                                            {"X-Tab", "a\tb"},
                                            {"X-Empty", ""},
                                            {"Content-Length", "0"}}));
}

TEST(ResponseParser, ControlBytesInTheBodyAreKept) {
    ResponseParser p(limits(), false);
    // The explicit length is needed because the body contains a zero byte, at which a plain
    // literal would end. The head takes 38 bytes and the body 3, hence 41; changing the head means
    // counting again.
    ASSERT_EQ(p.feed(std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\x01\x00\x7f", 41)),
              State::Done);
    EXPECT_EQ(body_of(p.take()), std::string("\x01\x00\x7f", 3));
}

TEST(ResponseParser, HeadRequestHasNoBodyWhateverTheFraming) {
    for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
        // The body limit is 1 although the first head announces 1000 bytes: with the HEAD flag set
        // the length is not held against the limit, and the end of the head completes the message.
        ResponseParser p(limits(1), true);
        ASSERT_EQ(p.feed(head), State::Done) << head;
        EXPECT_TRUE(p.take().body.empty());
    }
}

TEST(ResponseParser, HeadLimit) {
    const std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300'000, 'b') +
                            "\r\nContent-Length: 2\r\n\r\nok";
    // The field value of 300,000 bytes stays below the default head limit of 417,792.
    ResponseParser within(limits(), false);
    ASSERT_EQ(within.feed(big), State::Done);
    EXPECT_EQ(within.take().fields.at(0).second.size(), 300'000u);

    ResponseParser over(limits({}, 1024), false);
    // These 2,024 bytes contain no end of the field line, so the limit of 1,024 must act on a head
    // that is still incomplete.
    EXPECT_EQ(over.feed("HTTP/1.1 200 OK\r\nX-Big: " + std::string(2000, 'b')), State::Failed);
    EXPECT_EQ(over.error().failure, ResponseFailure::HeadTooLarge);
    EXPECT_EQ(over.error().describe(), "message head is too large");
    // Once failed, nothing more is taken in.
    EXPECT_TRUE(over.prepare().empty());
}

// The announced length of 5 exceeds the limit of 3, yet the head alone gives NeedMore: the limit
// counts bytes that have arrived. The first three pass and the fourth fails.
TEST(ResponseParser, BodyLimitHoldsOneByteAtATime) {
    ResponseParser p(limits(3), false);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    ASSERT_EQ(p.feed(head), State::NeedMore);
    EXPECT_EQ(p.feed("a"), State::NeedMore);
    EXPECT_EQ(p.feed("b"), State::NeedMore);
    EXPECT_EQ(p.feed("c"), State::NeedMore);
    EXPECT_EQ(p.feed("d"), State::Failed);
    EXPECT_EQ(p.error().failure, ResponseFailure::BodyTooLarge);
}

TEST(ResponseParser, Descriptions) {
    using corvane::engine::ResponseError;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((ResponseError{ResponseFailure::ClosedEarly, {}}).describe(),
              "connection closed before message completed");
    ResponseParser p(limits(), false);
    // This failure carries a detail, which describe() puts after the general text; the ClosedEarly
    // error above has none.
    ASSERT_EQ(p.feed("HTTP/1.1 2x0 OK\r\n\r\n"), State::Failed);
    EXPECT_EQ(p.error().describe(), "invalid HTTP response: bad status");
}

}  // namespace
