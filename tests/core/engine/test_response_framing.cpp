// Response framing as a pure function: the framing, the connection's fate and the
// exact head bytes for each kind of response.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/response_framing.hpp"

namespace corvane::engine {
namespace {

// One row: the inputs of frame_response() up to body_size, then the expected plan and head. The
// last two members are inputs again; they stand at the end with defaults so that most rows can
// omit them.
struct FramingCase {
    const char* name;
    std::uint16_t status;
    bool head_request;
    HttpVersion version;
    bool reusable;
    std::vector<Field> fields;
    BodyKind body;
    std::uint64_t body_size;
    BodyFraming framing;
    std::uint64_t length;
    bool keep_alive;
    std::string head;  // "D" stands for the date
    bool repeated_length = false;  // the request carried its content-length twice
    bool unread_body = false;      // it declared a body the callback never read
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class ResponseFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ResponseFraming, PlanAndHeadBytes) {
    const auto& c = GetParam();
    ResponseShape shape;
    shape.status = c.status;
    shape.head_request = c.head_request;
    shape.version = c.version;
    shape.reusable = c.reusable;
    shape.fields = c.fields;
    shape.body = c.body;
    shape.body_size = c.body_size;
    shape.date = "D";
    shape.repeated_length = c.repeated_length;
    shape.unread_body = c.unread_body;
    // The string starts out filled because frame_response() must replace its content, not append
    // to it. The head is compared as a whole, so leftovers, a changed order or an extra field all
    // fail.
    std::string head = "stale bytes";
    const auto plan = frame_response(shape, head);
    EXPECT_EQ(plan.framing, c.framing) << c.name;
    // The plan's length matters only when the body is framed by one. A response to HEAD may
    // announce 12 bytes in its head and still have framing None, as nothing follows it; such rows
    // put 0 in the length column, and it is not compared.
    if (c.framing == BodyFraming::Length) {
        EXPECT_EQ(plan.length, c.length) << c.name;
    }
    EXPECT_EQ(plan.keep_alive, c.keep_alive) << c.name;
    EXPECT_EQ(head, c.head) << c.name;
}

// Short names for the version of the request. The status line says HTTP/1.1 in every row, also for
// a 1.0 request.
constexpr auto k11 = HttpVersion::Http11;
constexpr auto k10 = HttpVersion::Http10;
using BK = BodyKind;
using BF = BodyFraming;

// A content-length among the fields wins over the body's size: 3 declared for 5 bytes gives a plan
// and a head of 3. An in-memory body of 0 bytes has framing None but still writes content-length:
// 0, while HEAD with an empty body writes a length only if one was declared. A stream without a
// length is chunked on 1.1, and on 1.0 its end is the close, so that connection cannot be kept. A
// repeated length or an unread body closes the connection when the answer is a refusal such as 400
// or 413, and leaves it open on 200 or 204.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseFraming,
    ::testing::Values(
        FramingCase{"in-memory body", 200, false, k11, true, {{"X-Custom", "Value"}}, BK::InMemory, 5,
                    BF::Length, 5, true,
                    "HTTP/1.1 200 OK\r\nx-custom: Value\r\ndate: D\r\ncontent-length: 5\r\n\r\n"},
        FramingCase{"empty body has length 0", 200, false, k11, true, {}, BK::Empty, 0, BF::None, 0,
                    true, "HTTP/1.1 200 OK\r\ndate: D\r\ncontent-length: 0\r\n\r\n"},
        FramingCase{"own framing fields are replaced", 200, false, k11, true,
                    {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, BK::InMemory, 5,
                    BF::Length, 3, true, "HTTP/1.1 200 OK\r\ndate: D\r\ncontent-length: 3\r\n\r\n"},
        FramingCase{"fields not valid to write are left out", 200, false, k11, true,
                    {{"x-bad", "a\r\nx-injected: 1"}, {"bad name", "v"}, {"x-ok", "1"}},
                    BK::InMemory, 0, BF::None, 0, true,
                    "HTTP/1.1 200 OK\r\nx-ok: 1\r\ndate: D\r\ncontent-length: 0\r\n\r\n"},
        FramingCase{"stream without length is chunked on 1.1", 200, false, k11, true, {}, BK::Stream,
                    0, BF::Chunked, 0, true,
                    "HTTP/1.1 200 OK\r\ndate: D\r\ntransfer-encoding: chunked\r\n\r\n"},
        FramingCase{"stream without length on 1.0 ends with the close", 200, false, k10, true, {},
                    BK::Stream, 0, BF::UntilClose, 0, false,
                    "HTTP/1.1 200 OK\r\nconnection: close\r\ndate: D\r\n\r\n"},
        FramingCase{"stream with a length", 206, false, k11, true, {{"content-length", "10"}},
                    BK::Stream, 0, BF::Length, 10, true,
                    "HTTP/1.1 206 Partial Content\r\ndate: D\r\ncontent-length: 10\r\n\r\n"},
        FramingCase{"head keeps the body's length", 200, true, k11, true, {}, BK::InMemory, 12,
                    BF::None, 0, true, "HTTP/1.1 200 OK\r\ndate: D\r\ncontent-length: 12\r\n\r\n"},
        FramingCase{"head keeps the declared length", 200, true, k11, true,
                    {{"content-length", "7"}}, BK::Empty, 0, BF::None, 0, true,
                    "HTTP/1.1 200 OK\r\ndate: D\r\ncontent-length: 7\r\n\r\n"},
        FramingCase{"head of an empty body declares no length", 200, true, k11, true,
                    {{"content-type", "text/html"}}, BK::Empty, 0, BF::None, 0, true,
                    "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ndate: D\r\n\r\n"},
        FramingCase{"head of a 204 declares no length", 204, true, k11, true,
                    {{"content-length", "3"}}, BK::Empty, 0, BF::None, 0, true,
                    "HTTP/1.1 204 No Content\r\ndate: D\r\n\r\n"},
        FramingCase{"head of a stream without length declares none", 200, true, k11, true, {},
                    BK::Stream, 0, BF::None, 0, true, "HTTP/1.1 200 OK\r\ndate: D\r\n\r\n"},
        FramingCase{"204 never has a body or a length", 204, false, k11, true,
                    {{"content-length", "5"}}, BK::InMemory, 5, BF::None, 0, true,
                    "HTTP/1.1 204 No Content\r\ndate: D\r\n\r\n"},
        FramingCase{"304 keeps a declared length", 304, false, k11, true, {{"content-length", "9"}},
                    BK::Empty, 0, BF::None, 0, true,
                    "HTTP/1.1 304 Not Modified\r\ndate: D\r\ncontent-length: 9\r\n\r\n"},
        FramingCase{"101 writes its connection fields and ends reuse", 101, false, k11, true,
                    {{"Connection", "upgrade"}, {"upgrade", "x"}}, BK::Empty, 0, BF::None, 0, false,
                    "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: x\r\ndate: D\r\n\r\n"},
        FramingCase{"1.0 kept alive says so", 200, false, k10, true, {}, BK::InMemory, 1, BF::Length,
                    1, true,
                    "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\ndate: D\r\ncontent-length: 1\r\n\r\n"},
        FramingCase{"connection close in the fields", 200, false, k11, true,
                    {{"connection", "close"}}, BK::InMemory, 1, BF::Length, 1, false,
                    "HTTP/1.1 200 OK\r\nconnection: close\r\ndate: D\r\ncontent-length: 1\r\n\r\n"},
        FramingCase{"not reusable closes", 200, false, k11, false, {{"connection", "keep-alive"}},
                    BK::InMemory, 1, BF::Length, 1, false,
                    "HTTP/1.1 200 OK\r\nconnection: close\r\ndate: D\r\ncontent-length: 1\r\n\r\n"},
        FramingCase{"repeated length refused above the engine closes", 400, false, k11, true, {},
                    BK::InMemory, 1, BF::Length, 1, false,
                    "HTTP/1.1 400 Bad Request\r\nconnection: close\r\ndate: D\r\ncontent-length: 1\r\n\r\n",
                    true},
        FramingCase{"unread body refused closes", 413, false, k11, true, {}, BK::InMemory, 1,
                    BF::Length, 1, false,
                    "HTTP/1.1 413 Payload Too Large\r\nconnection: close\r\ndate: D\r\ncontent-length: 1\r\n\r\n",
                    false, true},
        FramingCase{"unread body served stays open", 204, false, k11, true, {}, BK::Empty, 0,
                    BF::None, 0, true, "HTTP/1.1 204 No Content\r\ndate: D\r\n\r\n", false, true},
        FramingCase{"repeated length served stays open", 200, false, k11, true, {}, BK::InMemory, 1,
                    BF::Length, 1, true, "HTTP/1.1 200 OK\r\ndate: D\r\ncontent-length: 1\r\n\r\n",
                    true},
        FramingCase{"a date of the fields is kept", 200, false, k11, true, {{"Date", "then"}},
                    BK::InMemory, 0, BF::None, 0, true,
                    "HTTP/1.1 200 OK\r\ndate: then\r\ncontent-length: 0\r\n\r\n"},
        FramingCase{"status without a reason phrase", 799, false, k11, true, {}, BK::InMemory, 0,
                    BF::None, 0, true, "HTTP/1.1 799 \r\ndate: D\r\ncontent-length: 0\r\n\r\n"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here, and the names must stay
        // distinct after the replacement: "1.0 kept alive says so" becomes
        // "1_0_kept_alive_says_so".
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The 40 good fields fill the first 32 places and go past them, so the bad field at index 40 and
// the length at index 41 are reached only if judging does not stop early.
TEST(ResponseFraming, FieldsBeyondTheFirstThirtyTwoAreJudgedToo) {
    std::vector<Field> fields;
    for (int i = 0; i < 40; ++i) fields.push_back({"x-" + std::to_string(i), "v"});
    fields.push_back({"x-bad", "a\nb"});
    fields.push_back({"Content-Length", "2"});
    ResponseShape shape;
    shape.fields = fields;
    shape.body = BodyKind::InMemory;
    shape.body_size = 5;
    shape.date = "D";
    std::string head;
    const auto plan = frame_response(shape, head);
    // 2 is the declared length and 5 the size of the body: getting 5 here would mean that the last
    // field was not looked at.
    EXPECT_EQ(plan.length, 2u);
    // The last of the good fields, at index 39, must still be written.
    EXPECT_NE(head.find("x-39: v\r\n"), std::string::npos);
    EXPECT_EQ(head.find("x-bad"), std::string::npos);
    // The search is case-sensitive. Written field names are in lower case, so this finds only the
    // caller's own spelling, copied through as an ordinary field beside the length that the
    // framing writes.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
}

}  // namespace
}  // namespace corvane::engine
