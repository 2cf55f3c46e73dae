// The request parser on byte strings: heads, bodies, the framing checks and the
// status every refusal is answered with, whole and fed in small pieces.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/read_buffer.hpp"
#include "engine/request_parser.hpp"
#include "util/ascii.hpp"

namespace corvane::engine {
namespace {

using HeadStep = RequestParser::HeadStep;
using BodyStep = RequestParser::BodyStep;

// What parse() saw before it stopped. There are three outcomes for a head: accepted (head is
// true), refused (refusal is set), or still incomplete when the input ran out (neither). The
// members from head_bytes on keep their defaults unless the head was accepted, and body_end stays
// NeedMore when the input ends inside the body.
struct Parsed {
    bool head = false;
    std::optional<Refusal> refusal;
    std::size_t head_bytes = 0;  // bytes taken up to the end of the head
    std::string body;
    BodyStep body_end = BodyStep::NeedMore;
    std::optional<IncomingError> body_error;
    std::size_t total_bytes = 0;  // bytes taken up to the end of the message
    bool keep_alive = false;
    bool expects_continue = false;
    bool repeated_length = false;
    RequestHead request;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Feeds `input` through a ReadBuffer as a connection would, `piece` bytes per read
// (the first read `first` bytes, when given).
Parsed parse(const std::string& input, std::size_t piece = SIZE_MAX, ParserLimits limits = {},
             std::size_t first = 0) {
    Parsed out;
    // The cap follows the limits under test, so that full() can become true on an endless input.
    // With a line limit of 32 and a block limit of 64 it is max(34, 64) = 64 bytes plus twice
    // kMinRoom.
    ReadBuffer buf(std::max(limits.max_request_line_bytes + 2, limits.max_header_bytes) +
                   2 * ReadBuffer::kMinRoom);
    // The parser fills out.request, which is why the accepted head is read from there further down
    // and not from the parser.
    RequestParser p(out.request, limits);
    std::size_t given = 0, taken = 0;
    auto read_more = [&] {
        if (given == input.size()) return false;
        // `first` counts only while nothing has been given yet, and 0 means it is unset. With
        // first = 3 and the default piece, the reads are 3 bytes and then all the rest.
        const std::size_t n = std::min(given == 0 && first ? first : piece, input.size() - given);
        // append() may take fewer bytes than offered when the buffer nears its cap. `given`
        // therefore moves by what was taken, and the remainder is offered again on the next call.
        // A read that takes nothing returns false, which ends the calling loop instead of
        // spinning.
        const std::size_t got = buf.append(std::string_view(input).substr(given, n));
        given += got;
        return got > 0;
    };
    for (;;) {
        std::size_t used = 0;
        // An empty buffer is treated as NeedMore without asking the parser. The third argument
        // tells the parser whether the buffer is full, meaning that waiting for more bytes cannot
        // help.
        const auto step = buf.empty() ? HeadStep::NeedMore : p.feed_head(buf.view(), used, buf.full());
        // Consumed before the step is looked at, so that `taken` is exact for every outcome and
        // the bytes after the head stay in the buffer for feed_body().
        buf.consume(used);
        taken += used;
        if (step == HeadStep::Refused) {
            out.refusal = p.refusal();
            return out;
        }
        if (step == HeadStep::Head) break;
        // Nothing more to read and no decision: the result has neither a head nor a refusal, which
        // is how a test recognises a head that is still waiting.
        if (!read_more()) return out;
    }
    out.head = true;
    out.head_bytes = taken;
    out.keep_alive = p.keep_alive();
    out.expects_continue = p.expects_continue();
    out.repeated_length = p.repeated_length();
    for (auto f : out.request.headers()) out.fields.emplace_back(f.name, f.value);
    for (;;) {
        std::size_t used = 0;
        // Unlike the head loop, this one calls the parser even when the buffer is empty. A message
        // without a body has to reach Done with no further bytes, and when fed byte by byte the
        // buffer is empty right after the head.
        const auto step = p.feed_body(buf.view(), used, buf.full());
        buf.consume(used);
        taken += used;
        if (step == BodyStep::Data) {
            // Data may be reported many times for one body. The loop goes round without reading,
            // because the buffer can still hold more of the body or its end.
            out.body += p.take_data().view();
            continue;
        }
        if (step == BodyStep::Done || step == BodyStep::Failed) {
            out.body_end = step;
            if (step == BodyStep::Failed) out.body_error = p.body_error();
            break;
        }
        // The input ended inside the body; body_end keeps NeedMore and total_bytes counts what was
        // taken so far.
        if (!read_more()) break;
    }
    out.total_bytes = taken;
    return out;
}

// Each line in `fields` must bring its own CRLF; the empty line that ends the head is added here.
// The body is appended as it is, so its length or chunk framing must be spelled out by the caller:
// post("content-length: 3\r\n", "abc").
std::string post(const std::string& fields, const std::string& body = "") {
    return "POST /x HTTP/1.1\r\nhost: x\r\n" + fields + "\r\n" + body;
}

// A case name as GoogleTest accepts it: every byte but letters and digits becomes '_'.
std::string test_name(std::string name) {
    // The cast matters: isalnum() is undefined for a negative char. Names must still differ after
    // the replacement, since GoogleTest wants unique names within a suite; "http/2.0" becomes
    // "http_2_0".
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// ---- refusals -------------------------------------------------------------------------

struct RefusalCase {
    // One row of the refusal table. A row for an accepted head leaves status at 0, and it is then
    // not looked at. Rows without limits run with the defaults of ParserLimits.
    const char* name;
    std::string input;
    std::optional<Refusal> refusal;  // nullopt: the head is accepted
    std::uint16_t status = 0;
    ParserLimits limits = {};
};

// GoogleTest finds this by argument lookup and prints the case's name in place of a dump of the
// object's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class HeadRefusals : public ::testing::TestWithParam<RefusalCase> {};

// A peer decides how its bytes are split between reads: the answer must not depend on
// it. Whole, in pieces of 7, in two reads split at every byte and byte by byte.
TEST_P(HeadRefusals, StatusAndReasonHoweverTheBytesAreSplit) {
    const auto& c = GetParam();
    // Checks the mapping from refusal to status and reason text on its own, before any parsing, so
    // a wrong status is told apart from a wrong refusal.
    if (c.refusal) {
        EXPECT_EQ(status(*c.refusal), c.status) << c.name;
        EXPECT_FALSE(reason(*c.refusal).empty()) << c.name;
    }
    auto expect = [&](const Parsed& r, const std::string& how) {
        EXPECT_EQ(r.refusal, c.refusal) << c.name << ", " << how;
        // Comparing refusals alone would let a head that never completed pass for an accepted one,
        // as both have no refusal. This line demands that an accepted case really reached the end
        // of its head.
        EXPECT_EQ(r.head, !c.refusal) << c.name << ", " << how;
    };
    expect(parse(c.input, SIZE_MAX, c.limits), "whole");
    // Trying every split parses an input of n bytes n - 1 times, so the cost grows with the square
    // of its size. The inputs of 17000 and 70000 letters are run whole only; the one with 100
    // fields is about 1000 bytes and gets every split.
    if (c.input.size() > 4096) return;
    expect(parse(c.input, 7, c.limits), "pieces of 7");
    expect(parse(c.input, 1, c.limits), "byte by byte");
    // Starts at 1 because a first read of 0 bytes means "not given" to parse(), and stops before
    // the full size, which would be the whole input again.
    for (std::size_t at = 1; at < c.input.size(); ++at)
        expect(parse(c.input, SIZE_MAX, c.limits, at), "split at " + std::to_string(at));
}

// Small limits, so that every split of a head past them is cheap to try.
ParserLimits small_limits() {
    ParserLimits l;
    // The members not set here, the body limit among them, keep their defaults.
    l.max_request_line_bytes = 32;
    l.max_header_bytes = 64;
    l.max_header_count = 4;
    return l;
}

// The count includes the leading slash, so it must be at least 1: at 0 the subtraction would wrap
// round. The line is 4 + target_bytes + 9 bytes long without its CRLF, so 19 gives 32, exactly the
// small limit, and 20 gives 33.
std::string line_of(std::size_t target_bytes) {  // "GET /aaa HTTP/1.1", the target that long
    return "GET /" + std::string(target_bytes - 1, 'a') + " HTTP/1.1";
}

// The names all differ, so a refusal comes from the number of fields and not from a repeated one.
// Every line has its CRLF, but the empty line that ends the block is left to the caller.
std::string many_fields(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "x-h" + std::to_string(i) + ": v\r\n";
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeadRefusals,
    ::testing::Values(
        RefusalCase{"plain get", "GET /x HTTP/1.1\r\nhost: x\r\n\r\n", std::nullopt},
        RefusalCase{"same content-length twice", post("content-length: 3\r\ncontent-length: 3\r\n", "abc"),
                    std::nullopt},
        RefusalCase{"te chunked", post("transfer-encoding: chunked\r\n", "0\r\n\r\n"), std::nullopt},
        RefusalCase{"te chunked any case", post("Transfer-Encoding: ChunKed\r\n", "0\r\n\r\n"),
                    std::nullopt},
        // Framing a body by anything but one final chunked.
        RefusalCase{"te gzip", post("transfer-encoding: gzip\r\n"),
                    Refusal::TransferEncodingNotChunked, 400},
        RefusalCase{"te chunked then gzip", post("transfer-encoding: chunked, gzip\r\n"),
                    Refusal::TransferEncodingNotChunked, 400},
        RefusalCase{"te chunked twice", post("transfer-encoding: chunked, chunked\r\n"),
                    Refusal::TransferEncodingNotChunked, 400},
        RefusalCase{"te chunked in two fields",
                    post("transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n"),
                    Refusal::TransferEncodingNotChunked, 400},
        RefusalCase{"te empty", post("transfer-encoding: \r\n"),
                    Refusal::TransferEncodingNotChunked, 400},
        // Chunked after a coding we do not implement, or with parameters or empty
        // elements: refused, never passed on as if the body were only chunked.
        RefusalCase{"te gzip then chunked", post("transfer-encoding: gzip, chunked\r\n"),
                    Refusal::UnsupportedTransferCoding, 501},
        RefusalCase{"te identity then chunked", post("transfer-encoding: identity, chunked\r\n"),
                    Refusal::UnsupportedTransferCoding, 501},
        RefusalCase{"te gzip and chunked in two fields",
                    post("transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n"),
                    Refusal::UnsupportedTransferCoding, 501},
        RefusalCase{"te chunked with a parameter", post("transfer-encoding: chunked;q=1\r\n"),
                    Refusal::UnsupportedTransferCoding, 501},
        RefusalCase{"te leading comma", post("transfer-encoding: ,chunked\r\n"),
                    Refusal::UnsupportedTransferCoding, 501},
        RefusalCase{"te chunked trailing comma", post("transfer-encoding: chunked,\r\n"),
                    Refusal::UnsupportedTransferCoding, 501},
        RefusalCase{"te with content-length", post("transfer-encoding: gzip\r\ncontent-length: 3\r\n"),
                    Refusal::TransferEncodingWithLength, 400},
        RefusalCase{"te chunked with content-length",
                    post("transfer-encoding: chunked\r\ncontent-length: 3\r\n"),
                    Refusal::TransferEncodingWithLength, 400},
        RefusalCase{"content-length before te chunked",
                    post("content-length: 3\r\ntransfer-encoding: chunked\r\n"),
                    Refusal::TransferEncodingWithLength, 400},
        RefusalCase{"te in http/1.0",
                    "POST /x HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
                    Refusal::TransferEncodingInHttp10, 400},
        RefusalCase{"content-length list", post("content-length: 3, 3\r\n"),
                    Refusal::ContentLengthList, 400},
        RefusalCase{"content-length list of differing values", post("content-length: 3, 4\r\n"),
                    Refusal::DifferingContentLength, 400},
        RefusalCase{"differing content-lengths", post("content-length: 3\r\ncontent-length: 4\r\n"),
                    Refusal::DifferingContentLength, 400},
        RefusalCase{"signed content-length", post("content-length: +3\r\n"),
                    Refusal::BadContentLength, 400},
        // Syntax.
        RefusalCase{"no version", "GET /x\r\n\r\n", Refusal::BadTarget, 400},
        RefusalCase{"http/2.0", "GET /x HTTP/2.0\r\n\r\n", Refusal::BadVersion, 400},
        RefusalCase{"bad method", "G(T /x HTTP/1.1\r\n\r\n", Refusal::BadMethod, 400},
        RefusalCase{"space in a field name", "GET /x HTTP/1.1\r\nbad name: v\r\n\r\n",
                    Refusal::BadFieldName, 400},
        RefusalCase{"control byte in a value", std::string("GET /x HTTP/1.1\r\nx-a: a\x01" "b\r\n\r\n"),
                    Refusal::BadFieldValue, 400},
        RefusalCase{"bare lf inside the field block", "GET /x HTTP/1.1\r\nhost: x\nx-a: 1\r\n\r\n",
                    Refusal::BadFieldValue, 400},
        // A folded line is unfolded into one value (see ObsFoldIsUnfolded); folded into a
        // length it is no length at all.
        RefusalCase{"obs-fold continuation line",
                    "GET /x HTTP/1.1\r\nx-a: 1\r\n folded\r\n\r\n", std::nullopt},
        RefusalCase{"obs-fold on content-length",
                    post("content-length: 3\r\n 4\r\n"), Refusal::BadContentLength, 400},
        RefusalCase{"bare cr inside the field block", "GET /x HTTP/1.1\r\nx-a: 1\rx-b: 2\r\n\r\n",
                    Refusal::BadLineEnding, 400},
        RefusalCase{"space before the colon", "GET /x HTTP/1.1\r\ncontent-length : 3\r\n\r\nabc",
                    Refusal::BadFieldName, 400},
        // Sizes.
        RefusalCase{"request line too long", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n",
                    Refusal::RequestLineTooLong, 414},
        RefusalCase{"field block too large",
                    "GET /x HTTP/1.1\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n",
                    Refusal::HeaderFieldsTooLarge, 431},
        RefusalCase{"too many fields", "GET /x HTTP/1.1\r\n" + many_fields(101) + "\r\n",
                    Refusal::TooManyFields, 431},
        RefusalCase{"100 fields pass", "GET /x HTTP/1.1\r\n" + many_fields(100) + "\r\n",
                    std::nullopt},
        // Sizes at and past the limits (32 bytes of request line, 64 of field block
        // with its empty line, 4 fields).
        RefusalCase{"line at its limit", line_of(19) + "\r\n\r\n", std::nullopt, 0, small_limits()},
        RefusalCase{"line past its limit", line_of(20) + "\r\n\r\n", Refusal::RequestLineTooLong,
                    414, small_limits()},
        RefusalCase{"line past its limit, no end in sight", line_of(80), Refusal::RequestLineTooLong,
                    414, small_limits()},
        RefusalCase{"block at its limit", "GET /x HTTP/1.1\r\nx-a: " + std::string(55, 'v') + "\r\n\r\n",
                    std::nullopt, 0, small_limits()},
        RefusalCase{"block past its limit",
                    "GET /x HTTP/1.1\r\nx-a: " + std::string(56, 'v') + "\r\n\r\n",
                    Refusal::HeaderFieldsTooLarge, 431, small_limits()},
        RefusalCase{"4 fields pass", "GET /x HTTP/1.1\r\n" + many_fields(4) + "\r\n", std::nullopt, 0,
                    small_limits()},
        RefusalCase{"empty lines before the request line", "\r\n\n\r\nGET /x HTTP/1.1\r\n\r\n",
                    std::nullopt, 0, small_limits()},
        // Both malformed and too long: the first fault in the bytes wins, and bytes past
        // a limit are never judged.
        RefusalCase{"bad target byte, then the line goes past its limit",
                    std::string("GET /a\x01") + std::string(60, 'a') + " HTTP/1.1\r\n\r\n",
                    Refusal::BadTarget, 400, small_limits()},
        RefusalCase{"bad target byte, then no line end in sight",
                    std::string("GET /a\x01") + std::string(60, 'a'), Refusal::BadTarget, 400,
                    small_limits()},
        RefusalCase{"line past its limit, then a bad target byte",
                    "GET /" + std::string(40, 'a') + "\x01 HTTP/1.1\r\n\r\n",
                    Refusal::RequestLineTooLong, 414, small_limits()},
        RefusalCase{"line past its limit, then a bad version",
                    "GET /" + std::string(40, 'a') + " HTTP/9.9\r\n\r\n", Refusal::RequestLineTooLong,
                    414, small_limits()},
        RefusalCase{"bad method, no line end yet", "G(T /x", Refusal::BadMethod, 400, small_limits()},
        RefusalCase{"bad method, then the line goes past its limit",
                    "G(T /" + std::string(60, 'a') + " HTTP/1.1\r\n\r\n", Refusal::BadMethod, 400,
                    small_limits()},
        RefusalCase{"bad field name, then the block goes past its limit",
                    "GET /x HTTP/1.1\r\nbad name: v\r\nx-a: " + std::string(80, 'v') + "\r\n\r\n",
                    Refusal::BadFieldName, 400, small_limits()},
        RefusalCase{"bad field name, then no end of the block in sight",
                    "GET /x HTTP/1.1\r\nbad name: v\r\nx-a: " + std::string(80, 'v'),
                    Refusal::BadFieldName, 400, small_limits()},
        RefusalCase{"block past its limit, then a bad field name",
                    "GET /x HTTP/1.1\r\nx-a: " + std::string(70, 'v') + "\r\nbad name: v\r\n\r\n",
                    Refusal::HeaderFieldsTooLarge, 431, small_limits()},
        RefusalCase{"too many fields, then a bad one",
                    "GET /x HTTP/1.1\r\n" + many_fields(5) + "bad name: v\r\n\r\n",
                    Refusal::TooManyFields, 431, small_limits()},
        RefusalCase{"a bad field, then too many",
                    "GET /x HTTP/1.1\r\nbad name: v\r\n" + many_fields(5) + "\r\n",
                    Refusal::BadFieldName, 400, small_limits()}),
    [](const auto& info) { return test_name(info.param.name); });

// Every byte value in the method, the target and a field value, and every split of
// each: the same answer each time, and a method byte that no method can hold refused
// as soon as it arrives.
TEST(RequestParser, EveryByteGetsOneAnswerHoweverSplit) {
    for (int b = 0; b < 256; ++b) {
        // Built with a count and a char, so that byte 0 is real content; a C string would end
        // there and the zero byte would drop out of the input.
        const std::string c(1, static_cast<char>(b));
        for (const std::string& input : {"G" + c + "T /x HTTP/1.1\r\nhost: x\r\n\r\n",
                                         "GET /" + c + " HTTP/1.1\r\nhost: x\r\n\r\n",
                                         "GET /x HTTP/1.1\r\nhost: a" + c + "b\r\n\r\n"}) {
            const auto whole = parse(input, SIZE_MAX, small_limits());
            // Which answer is right for each byte is not stated here, only that there is one: each
            // input holds a whole head, so waiting for more would be wrong. The splits below are
            // then compared with this result.
            EXPECT_TRUE(whole.head || whole.refusal) << "byte " << b << " in " << input;
            auto same = [&](const Parsed& r, const std::string& how) {
                EXPECT_EQ(r.head, whole.head) << "byte " << b << " in " << input << ", " << how;
                EXPECT_EQ(r.refusal, whole.refusal) << "byte " << b << " in " << input << ", " << how;
            };
            same(parse(input, 1, small_limits()), "byte by byte");
            for (std::size_t at = 1; at < input.size(); ++at)
                same(parse(input, SIZE_MAX, small_limits(), at), "split at " + std::to_string(at));
        }
        // The input is two bytes with no line end, so the refusal must come from the byte itself.
        // A space is left out because it ends the method, and token characters because they could
        // belong to a longer one.
        if (b != ' ' && !util::ascii::is_token_char(static_cast<unsigned char>(b))) {
            const auto early = parse("G" + c, SIZE_MAX, small_limits());
            EXPECT_EQ(early.refusal, Refusal::BadMethod) << "byte " << b;
        }
    }
}

// The line break and the blank after it become a single space: "1\r\n folded" is read as "1
// folded". The x-b line shows that the field after a fold is still taken as a field of its own.
TEST(RequestParser, ObsFoldIsUnfoldedIntoOneValue) {
    auto r = parse("GET /x HTTP/1.1\r\nx-a: 1\r\n folded\r\nx-b: 2\r\n\r\n");
    ASSERT_TRUE(r.head);
    std::vector<std::pair<std::string, std::string>> want{{"x-a", "1 folded"}, {"x-b", "2"}};
    EXPECT_EQ(r.fields, want);  // no CR or LF reaches a value
}

TEST(RequestParser, DeclaredBodyAboveTheLimitIs413) {
    // The limit is inclusive: 10 declared bytes pass and 11 do not. The refused request carries no
    // body at all, so the decision rests on the declared length and is made with the head.
    ParserLimits limits;
    limits.max_body_bytes = 10;
    auto r = parse(post("content-length: 11\r\n"), SIZE_MAX, limits);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_EQ(r.refusal, Refusal::DeclaredBodyTooLarge);
    EXPECT_EQ(status(*r.refusal), 413);
    EXPECT_TRUE(parse(post("content-length: 10\r\n", "0123456789"), SIZE_MAX, limits).head);
}

TEST(RequestParser, IncompleteHeadIsRefusedOnlyWhenTheBufferIsFull) {
    ParserLimits limits;
    // The first input is 26 bytes and lacks only the empty line, well inside both limits, so
    // parse() must come back with neither a head nor a refusal.
    limits.max_request_line_bytes = 64;
    limits.max_header_bytes = 128;
    // Incomplete but small: waits for more.
    auto partial = parse("GET /x HTTP/1.1\r\nhost: x\r\n", SIZE_MAX, limits);
    EXPECT_FALSE(partial.head);
    EXPECT_FALSE(partial.refusal);
    // Without an end in sight: refused once the buffer cannot take more.
    auto endless = parse("GET /x HTTP/1.1\r\n" + std::string(40000, 'a'), SIZE_MAX, limits);
    ASSERT_TRUE(endless.refusal);
    // 431 and not 414: the request line had already ended, so the run of letters counts against
    // the field block.
    EXPECT_EQ(status(*endless.refusal), 431);
}

// ---- what an accepted head carries ----------------------------------------------------

TEST(RequestParser, HeadFieldsAndBoundaryOfThePipelinedNext) {
    // The empty line in front is skipped by the parser but still counted as taken, so it is part
    // of first.size(). This request has no body, hence head and message end at the same byte.
    const std::string first = "\r\nGET /a?b HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nx-a: 2\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    // Whole, both requests sit in the buffer together and the parser must stop between them by
    // itself. Byte by byte, the second has not been read yet when the first one ends.
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{5}}) {
        auto r = parse(first + next, piece);
        ASSERT_TRUE(r.head) << piece;
        EXPECT_EQ(r.request.method(), "GET");
        EXPECT_EQ(r.request.path_and_query(), "/a?b");
        EXPECT_EQ(r.head_bytes, first.size()) << piece;  // nothing of the next request
        EXPECT_EQ(r.total_bytes, first.size()) << piece;
        EXPECT_EQ(r.body_end, BodyStep::Done);
        // Names are lower-cased, and a repeated field stays two entries in the order of arrival;
        // the values are not joined.
        std::vector<std::pair<std::string, std::string>> want{{"host", "x"}, {"x-a", "1"}, {"x-a", "2"}};
        EXPECT_EQ(r.fields, want) << piece;
    }
}

// One row of the body table: `body` is the data handed out before the end, also when that end is a
// failure, and `next` is compared only when the message ends in Done.
struct BodyCase {
    const char* name;
    std::string input;
    std::string body;
    BodyStep end;
    std::optional<IncomingError> error;
    std::size_t next = 0;  // bytes after the message that must stay untaken
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class Bodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(Bodies, DataAndEnd) {
    const auto& c = GetParam();
    ParserLimits limits;
    // Small enough that a chunk of 17 bytes passes it, while the 5 bytes of the good bodies stay
    // below.
    limits.max_body_bytes = 16;
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{4}}) {
        auto r = parse(c.input, piece, limits);
        // Every row has an acceptable head, the failing ones too: a fault in the chunks shows up
        // as a body error after the head, not as a refusal.
        ASSERT_TRUE(r.head) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name << " piece " << piece;
        EXPECT_EQ(r.body_end, c.end) << c.name << " piece " << piece;
        EXPECT_EQ(r.body_error, c.error) << c.name << " piece " << piece;
        // After a failure the number of bytes taken is left open, so only a finished message is
        // held to an exact boundary.
        if (c.end == BodyStep::Done) {
            EXPECT_EQ(r.total_bytes, c.input.size() - c.next) << c.name;
        }
    }
}

// A second request put behind a body; its size is what must be left untaken. It is defined above
// the table so that it is initialised before the table's static registration.
const std::string kNext = "GET /next HTTP/1.1\r\n\r\n";

// Chunk sizes are hexadecimal: "11" is 17 bytes, one past the limit of 16, and the row expects no
// data at all, however the bytes arrive. "10000000000000000" is 2^64, one more than 64 bits can
// hold, and must fail like a size that is no number instead of wrapping to 0. The row with an
// extension and a trailer has no `next`, so the trailer has to be consumed as part of the message.
// Too large a body is a Transport error, broken chunks are a Framing error.
INSTANTIATE_TEST_SUITE_P(
    Table, Bodies,
    ::testing::Values(
        BodyCase{"content-length", post("content-length: 5\r\n", "hello" + kNext), "hello",
                 BodyStep::Done, std::nullopt, kNext.size()},
        BodyCase{"chunked", post("transfer-encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + kNext),
                 "abcde", BodyStep::Done, std::nullopt, kNext.size()},
        // The last chunk is the first: its line endings arriving byte by byte once
        // tripped an assertion inside the chunk parser.
        BodyCase{"empty chunked", post("transfer-encoding: chunked\r\n", "0\r\n\r\n" + kNext), "",
                 BodyStep::Done, std::nullopt, kNext.size()},
        BodyCase{"chunked with extension and trailer",
                 post("transfer-encoding: chunked\r\n", "3;x=y\r\nabc\r\n0\r\nx-t: 1\r\n\r\n"), "abc",
                 BodyStep::Done, std::nullopt},
        BodyCase{"bad chunk size", post("transfer-encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), "",
                 BodyStep::Failed, IncomingError{"bad chunked encoding", IncomingError::Kind::Framing}},
        BodyCase{"chunk size overflow",
                 post("transfer-encoding: chunked\r\n", "10000000000000000\r\nabc\r\n"), "",
                 BodyStep::Failed, IncomingError{"bad chunked encoding", IncomingError::Kind::Framing}},
        BodyCase{"chunked beyond the body limit",
                 post("transfer-encoding: chunked\r\n", "11\r\n" + std::string(17, 'a') + "\r\n0\r\n\r\n"),
                 "", BodyStep::Failed,
                 IncomingError{"request body too large", IncomingError::Kind::Transport}}),
    [](const auto& info) { return test_name(info.param.name); });

// The version sets the default: 1.1 stays open unless a member of the connection list says close,
// in any case, and 1.0 closes unless it asks for keep-alive. An expectation counts on 1.1 only.
// Equal repeated lengths are accepted but reported, so that the response framing can act on them.
// Some rows declare a byte that never comes, which is fine because only results of the head are
// compared.
TEST(RequestParser, KeepAliveContinueAndRepeatedLength) {
    struct Case {
        std::string input;
        bool keep_alive, expects_continue, repeated_length;
    };
    for (const auto& c : std::vector<Case>{
             {"GET / HTTP/1.1\r\n\r\n", true, false, false},
             {"GET / HTTP/1.1\r\nconnection: foo, Close\r\n\r\n", false, false, false},
             {"GET / HTTP/1.0\r\n\r\n", false, false, false},
             {"GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", true, false, false},
             {post("content-length: 1\r\nexpect: 100-continue\r\n"), true, true, false},
             {"POST / HTTP/1.0\r\ncontent-length: 1\r\nexpect: 100-continue\r\n\r\n", false, false,
              false},
             {post("content-length: 0\r\ncontent-length: 0\r\n"), true, false, true},
         }) {
        auto r = parse(c.input);
        ASSERT_TRUE(r.head) << c.input;
        EXPECT_EQ(r.keep_alive, c.keep_alive) << c.input;
        EXPECT_EQ(r.expects_continue, c.expects_continue) << c.input;
        EXPECT_EQ(r.repeated_length, c.repeated_length) << c.input;
    }
}

}  // namespace
}  // namespace corvane::engine
