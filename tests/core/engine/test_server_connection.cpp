// The server connection over real loopback sockets: framing, the engine's own answers,
// keep-alive, request bodies, response bodies, timeouts and graceful close.

#include <sys/socket.h>

#include <atomic>
#include <future>

#include "engine/stream_body.hpp"
#include "engine_fixture.hpp"

namespace corvane::engine::testing {
namespace {

// Records every request and answers 200 with "seen <method> <path-and-query>" (or,
// with read_body, the body it read).
struct Recorder {
    // Tests set this before they start the server, so record() reads it without the lock.
    bool read_body = false;
    // Guards `seen`, to which record() appends while the test may be reading it through
    // snapshot().
    std::mutex mu;
    std::vector<SeenRequest> seen;

    // Returns a copy, so that the test can index and walk the entries without holding the lock
    // while further requests arrive.
    std::vector<SeenRequest> snapshot() {
        std::lock_guard lock(mu);
        return seen;
    }
};

// The head comes by reference, so what the test needs is copied out of it before the first wait
// for the body. The body is a shared pointer held by the coroutine itself and stays alive across
// the waits.
Task<Response> record(Recorder* rec, const RequestHead& head, std::shared_ptr<IncomingBody> body) {
    SeenRequest s;
    s.method = head.method();
    s.target = head.target();
    s.path_and_query = head.path_and_query();
    s.authority = head.authority();
    s.version = head.version();
    for (auto f : head.headers()) s.headers.emplace_back(f.name, f.value);
    if (rec->read_body) {
        // next() gives a piece of data, an error or, as the remaining alternative, the end of the
        // body. An error leaves the bytes read so far in s.body, and the handler still returns an
        // ordinary 200.
        for (;;) {
            auto item = co_await body->next();
            if (auto* b = std::get_if<Bytes>(&item)) {
                s.body += b->view();
            } else if (auto* e = std::get_if<IncomingError>(&item)) {
                s.body_error = e->message;
                s.body_error_kind = e->kind;
                break;
            } else {
                break;
            }
        }
    }
    Response r;
    r.append("content-type", "text/plain");
    // The answer must be built before `s` is moved into the list below; afterwards its strings
    // could no longer be relied on.
    r.body = Bytes::from_string(rec->read_body ? s.body : "seen " + s.method + " " + s.path_and_query);
    {
        // The entry is added before the response is returned, so a client that has read the answer
        // will find the request in snapshot(). The scope releases the lock before the coroutine
        // finishes.
        std::lock_guard lock(rec->mu);
        rec->seen.push_back(std::move(s));
    }
    co_return r;
}

// The handler keeps a plain pointer, so the Recorder must outlive the server; the tests declare it
// first for that reason. The lambda is no coroutine itself: it passes the pointer on to record(),
// whose frame holds its own copy.
RequestHandler recording(Recorder& rec) {
    return [r = &rec](const RequestHead& h, std::shared_ptr<IncomingBody> b) {
        return record(r, h, std::move(b));
    };
}

// A complete request of its own. Placed in or behind a body, it would be served as /smuggled if
// the server took the body to end before it.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nhost: x\r\n\r\n";

struct FramingCase {
    const char* name;
    std::string request;
    int status;   // the answer
    bool closes;  // the server closes the connection after it
};

// GoogleTest finds this function through the argument's namespace and prints the row's name with
// it, instead of dumping the bytes of the struct.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

// Each request is followed on the same connection by a plain GET: when the connection
// stays open that GET is answered too; when it closes, nothing after the answer (in
// particular no request hidden in a body) reaches the callback.
TEST_P(Framing, AnswersAndConnectionFate) {
    const auto& c = GetParam();
    Recorder rec;
    EngineServer server(recording(rec));
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    // Sent before the first answer is read, so the server may already hold this request when it
    // decides about the connection. The result is not checked, because a row that closes may cut
    // the sending short.
    client.send("GET /after HTTP/1.1\r\nhost: x\r\n\r\n");

    auto first = client.read_response();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->status, c.status) << c.name;
    if (c.closes) {
        // Both halves matter: the answer must announce the close, and the close must follow
        // without the client ending its side first.
        EXPECT_EQ(first->header("connection"), "close") << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    } else {
        auto second = client.read_response();
        ASSERT_TRUE(second) << c.name;
        EXPECT_EQ(second->body, "seen GET /after") << c.name;
    }
    // On rows that stay open this ends the connection: the server finds the end of input between
    // two requests and closes.
    client.shutdown_write();
    EXPECT_TRUE(client.closed_by_server()) << c.name;
    // Read after the connection has closed, when no later request can still add an entry.
    for (const auto& s : rec.snapshot()) {
        EXPECT_NE(s.target, "/smuggled") << c.name;
        // An answer of 400 or above must come from the engine itself. This check has an effect
        // only for rows whose target is /x, so a new refused row should use that path.
        if (c.status >= 400) {
            EXPECT_NE(s.target, "/x") << c.name;
        }
    }
    // Refused rows end with an error and the others do not, so only the arrival of a result is
    // required here.
    ASSERT_TRUE(server.outcome());
}

// Every line in `fields` must bring its own line end, since the one added here closes the head. No
// length is added and the body is appended as it stands, so a row can announce one framing and
// send another.
std::string post(std::string fields, std::string body) {
    return "POST /x HTTP/1.1\r\nhost: x\r\n" + fields + "\r\n" + body;
}

// The whole line is n + 9 bytes long: 7 for the name, colon and space, and 2 for the line end.
std::string long_header(std::size_t n) { return "x-big: " + std::string(n, 'a') + "\r\n"; }

// Each field gets its own name, x-h0 to x-h100 for n = 101, so the row tests the number of fields
// and not repeated names; the block stays small enough not to be mistaken for a size test.
std::string many_headers(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "x-h" + std::to_string(i) + ": v\r\n";
    return out;
}

// Refused rows with a body mostly put kSmuggled where one reading of the framing would end that
// body. With gzip and a content-length of 3, for example, a server that went by the length would
// consume "abc" and take GET /smuggled as the next request. The row would then fail in two ways:
// wrong status, and /smuggled among the recorded targets.
INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(
        FramingCase{"plain get", "GET /x HTTP/1.1\r\nhost: x\r\n\r\n", 200, false},
        FramingCase{"lower-case method is a token", "get /x HTTP/1.1\r\nhost: x\r\n\r\n", 200,
                    false},
        FramingCase{"connection close", "GET /x HTTP/1.1\r\nconnection: close\r\n\r\n", 200,
                    true},
        FramingCase{"http/1.0 closes", "GET /x HTTP/1.0\r\n\r\n", 200, true},
        FramingCase{"empty line before request", "\r\nGET /x HTTP/1.1\r\nhost: x\r\n\r\n", 200,
                    false},
        FramingCase{"same content-length twice passes",
                    post("content-length: 3\r\ncontent-length: 3\r\n", "abc"), 200, false},
        // A coding we do not implement before chunked is refused, not ignored.
        FramingCase{"transfer-encoding gzip then chunked fields",
                    post("transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n",
                         "3\r\nabc\r\n0\r\n\r\n" + kSmuggled),
                    501, true},
        FramingCase{"te identity then chunked",
                    post("transfer-encoding: identity, chunked\r\n", "0\r\n\r\n" + kSmuggled),
                    501, true},
        FramingCase{"te chunked with a parameter",
                    post("transfer-encoding: chunked;q=1\r\n", "0\r\n\r\n" + kSmuggled), 501, true},
        // Smuggling: Beast alone accepts each of the next five and frames the body
        // differently from what a peer in front of us may have done.
        FramingCase{"te last coding not chunked",
                    post("transfer-encoding: gzip\r\n", kSmuggled), 400, true},
        FramingCase{"te chunked then gzip",
                    post("transfer-encoding: chunked, gzip\r\n", kSmuggled), 400, true},
        FramingCase{"te chunked twice in one field",
                    post("transfer-encoding: chunked, chunked\r\n", "0\r\n\r\n" + kSmuggled),
                    400, true},
        FramingCase{"te gzip with content-length",
                    post("transfer-encoding: gzip\r\ncontent-length: 3\r\n", "abc" + kSmuggled),
                    400, true},
        FramingCase{"content-length list of equal values",
                    post("content-length: 3, 3\r\n", "abc" + kSmuggled), 400, true},
        FramingCase{"te in http/1.0",
                    "POST /x HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
                    400, true},
        FramingCase{"te empty value", post("transfer-encoding: \r\n", kSmuggled), 400, true},
        // Beast catches these itself.
        FramingCase{"te chunked with content-length",
                    post("transfer-encoding: chunked\r\ncontent-length: 3\r\n", "abc"), 400, true},
        FramingCase{"content-length with te chunked",
                    post("content-length: 3\r\ntransfer-encoding: chunked\r\n", "abc"), 400, true},
        FramingCase{"differing content-lengths",
                    post("content-length: 3\r\ncontent-length: 4\r\n", "abcd" + kSmuggled), 400,
                    true},
        FramingCase{"content-length list of differing values",
                    post("content-length: 3, 4\r\n", "abcd" + kSmuggled), 400, true},
        FramingCase{"signed content-length", post("content-length: +3\r\n", "abc"), 400, true},
        // Heads the engine cannot accept.
        FramingCase{"request line without version", "GET /x\r\n\r\n", 400, true},
        FramingCase{"http/2.0 request line", "GET /x HTTP/2.0\r\n\r\n", 400, true},
        FramingCase{"space in header name", "GET /x HTTP/1.1\r\nbad name: v\r\n\r\n", 400, true},
        FramingCase{"control byte in header value",
                    std::string("GET /x HTTP/1.1\r\nx-a: a\x01" "b\r\n\r\n"), 400, true},
        FramingCase{"uri too long", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n", 414,
                    true},
        FramingCase{"header block too large",
                    "GET /x HTTP/1.1\r\n" + long_header(70000) + "\r\n", 431, true},
        FramingCase{"too many header fields",
                    "GET /x HTTP/1.1\r\n" + many_headers(101) + "\r\n", 431, true}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "http/1.0 closes" becomes
        // "http_1_0_closes". Two rows whose names differ only in replaced characters would
        // collide.
        std::string n = info.param.name;
        // The cast to unsigned char below is required, because isalnum is undefined for negative
        // values other than EOF.
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(ServerConnection, RefusedHeadIsReportedAndAnsweredWithText) {
    Recorder rec;
    EngineServer server(recording(rec));
    Client client(server.port());
    client.send(post("transfer-encoding: gzip\r\n", ""));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request\n");
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->header("date"));
    // Ending the client's side tells the server that no more input follows, before the test waits
    // for the result of serving.
    client.shutdown_write();
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome);
    // The result has two layers. The outer one is empty if the connection did not end within the
    // wait; the inner one tells whether serving ended cleanly or with an error. Each must be
    // checked before the next is opened.
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, EngineErrorKind::BadRequest);
    EXPECT_EQ(outcome->error().status, 400);
    EXPECT_TRUE(rec.snapshot().empty());
}

// A client that sends its whole request before reading must get to the end of it and
// then read the answer: closing with unread input would reset the connection.
TEST(ServerConnection, EarlyAnswerSurvivesInputStillArriving) {
    Recorder rec;
    EngineServer server(recording(rec));
    // The outcome depends on how sending and answering overlap, so the exchange is repeated, each
    // time on a new connection to the same server.
    for (int round = 0; round < 5; ++round) {
        Client client(server.port());
        // This is 4 MiB, enough that the client is likely still sending when the refusal is
        // written.
        std::string junk(4 << 20, 'x');
        // The request goes out from a second thread so that this one can read the answer
        // meanwhile. The launch policy must be async: a deferred task would not start until get(),
        // and wait_for would not report it ready. The future is declared after `client` and
        // `junk`, so on an early return its destructor waits for the thread before they go.
        auto sender = std::async(std::launch::async, [&] {
            return client.send(post("transfer-encoding: gzip\r\n", "") + junk);
        });
        auto r = client.read_response();
        ASSERT_TRUE(r) << round;
        EXPECT_EQ(r->status, 400);
        ASSERT_EQ(sender.wait_for(kWait), std::future_status::ready);
        EXPECT_TRUE(sender.get()) << "the request could not be sent to its end";
    }
}

TEST(ServerConnection, LongPathBelowTheUriLimitReachesTheCallback) {
    Recorder rec;
    EngineServer server(recording(rec));
    Client client(server.port());
    // With the slash the path is 8,301 bytes long. It must pass whole, whereas the framing table
    // expects 414 for a path of 17,001.
    std::string path = "/" + std::string(8300, 'p');
    client.send("GET " + path + " HTTP/1.1\r\nhost: x\r\n\r\n");
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto seen = rec.snapshot();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path_and_query, path);
}

TEST(ServerConnection, HeadIsDeliveredWithLowerCaseGroupedFields) {
    Recorder rec;
    EngineServer server(recording(rec));
    Client client(server.port());
    // The target is in absolute form and names a port that the Host field lacks, so the expected
    // authority shows that the target wins. Path and query are what remains after it.
    client.send(
        "OPTIONS http://example.org:8080/a?b HTTP/1.1\r\nHost: example.org\r\n"
        "X-One: 1\r\nX-Two: 2\r\nx-one: 3\r\nX-Raw: caf\xe9\r\n\r\n");
    ASSERT_TRUE(client.read_response());
    auto seen = rec.snapshot();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "OPTIONS");
    EXPECT_EQ(seen[0].path_and_query, "/a?b");
    EXPECT_EQ(seen[0].authority, "example.org:8080");
    EXPECT_EQ(seen[0].version, HttpVersion::Http11);
    // Names are lower-cased and fields of one name are brought together where the name first
    // appeared, so the third X-One value comes before x-two. Values keep their order within a
    // name, and the byte 0xe9 passes unchanged.
    std::vector<std::pair<std::string, std::string>> expected{
        {"host", "example.org"}, {"x-one", "1"}, {"x-one", "3"}, {"x-two", "2"},
        {"x-raw", "caf\xe9"}};
    EXPECT_EQ(seen[0].headers, expected);
}

TEST(ServerConnection, KeepAliveByVersion) {
    Recorder rec;
    EngineServer server(recording(rec));
    {
        Client client(server.port());
        // HTTP/1.0 closes by default, so the client has to ask for the connection to be kept, and
        // the answer confirms it.
        client.send("GET /a HTTP/1.0\r\nconnection: keep-alive\r\n\r\n");
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("connection"), "keep-alive");
        // Keeping the connection counts for one exchange: this request does not ask again, and the
        // server closes after it.
        client.send("GET /b HTTP/1.0\r\n\r\n");
        auto r2 = client.read_response();
        ASSERT_TRUE(r2);
        EXPECT_EQ(r2->body, "seen GET /b");
        EXPECT_EQ(r2->header("connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
    }
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome);
    // A close that follows from the version or the request's fields is a clean end, not an error.
    EXPECT_TRUE(*outcome);
    {
        ServerOptions opts;
        // The option overrides the HTTP/1.1 default, under which the same request would leave the
        // connection open.
        opts.keep_alive = false;
        EngineServer no_keep(recording(rec), opts);
        Client client(no_keep.port());
        client.send("GET /a HTTP/1.1\r\nhost: x\r\n\r\n");
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST(ServerConnection, PipelinedRequestsAreAnsweredInOrder) {
    Recorder rec;
    EngineServer server(recording(rec));
    Client client(server.port());
    // The handler does not read the body of /2. The engine must skip exactly the five bytes of
    // "hello", or /3 would not start at its request line.
    client.send(
        "GET /1 HTTP/1.1\r\nhost: x\r\n\r\n"
        "POST /2 HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello"
        "GET /3 HTTP/1.1\r\nhost: x\r\n\r\n");
    for (auto path : {"/1", "/2", "/3"}) {
        auto r = client.read_response();
        ASSERT_TRUE(r) << path;
        // One side of the comparison is made a std::string so that the text is compared; two plain
        // literals would be compared as pointers.
        EXPECT_EQ(r->body, std::string("seen ") + (path == std::string("/2") ? "POST " : "GET ") + path);
        // An HTTP/1.1 connection that stays open needs no connection field, so its absence is the
        // sign of keep-alive.
        EXPECT_FALSE(r->header("connection")) << path;
    }
}

// After an exchange the connection idles without a read buffer; the next head is
// parsed alike in whatever pieces it arrives, also one longer than the little the
// engine reads while idle, with a request pipelined behind it.
TEST(ServerConnection, HeadAfterIdleIsParsedAtEverySplit) {
    // This head is 3,039 bytes long, and the request behind it brings the total to 3,070.
    const std::string big = "GET /big HTTP/1.1\r\nhost: x\r\n" + long_header(3000) + "\r\n";
    const std::string bytes = big + "GET /next HTTP/1.1\r\nhost: x\r\n\r\n";
    // Three splits lie on and around 256 bytes and three around the end of the big head, at 3,038,
    // 3,039 and 3,040. The last one holds back the final byte of /next.
    for (std::size_t at : {std::size_t{1}, std::size_t{200}, std::size_t{255}, std::size_t{256},
                           std::size_t{257}, std::size_t{1024}, big.size() - 1, big.size(),
                           big.size() + 1, bytes.size() - 1}) {
        Recorder rec;
        EngineServer server(recording(rec));
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        // The first exchange is what puts the connection into the idle state; without it the big
        // head would be read as the first one on a fresh connection.
        client.send("GET /first HTTP/1.1\r\nhost: x\r\n\r\n");
        auto first = client.read_response();
        ASSERT_TRUE(first) << at;
        client.send(bytes.substr(0, at));
        client.send(bytes.substr(at));
        for (auto path : {"/big", "/next"}) {
            auto r = client.read_response();
            ASSERT_TRUE(r) << path << " split at " << at;
            EXPECT_EQ(r->status, 200) << path << " split at " << at;
            EXPECT_EQ(r->body, std::string("seen GET ") + path) << "split at " << at;
        }
        auto seen = rec.snapshot();
        // Entry 0 is /first and entry 1 is /big, whose second field is the long one. The sizes are
        // asserted before the entries are indexed, and the full value is compared to show that no
        // byte was lost or doubled at the split.
        ASSERT_EQ(seen.size(), 3u) << at;
        ASSERT_EQ(seen[1].headers.size(), 2u) << at;
        EXPECT_EQ(seen[1].headers[1].second, std::string(3000, 'a')) << at;
    }
}

TEST(ServerConnection, NoBodyForHeadAnd204And304) {
    auto handler = [](const RequestHead& h, std::shared_ptr<IncomingBody>) -> Task<Response> {
        Response r;
        if (h.target() == "/204") r.status = 204;
        if (h.target() == "/304") r.status = 304;
        // Every answer gets the same twelve bytes, so it is the engine that must leave them out
        // for HEAD, 204 and 304.
        r.body = Bytes::from_string("twelve bytes");
        co_return r;
    };
    EngineServer server(handler);
    Client client(server.port());
    client.send("HEAD /x HTTP/1.1\r\nhost: x\r\n\r\n");
    // The argument tells the client to stop after the head. The announced length of 12 would
    // otherwise make it wait for a body that does not come.
    auto head = client.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), "12");
    client.send("GET /204 HTTP/1.1\r\nhost: x\r\n\r\n");
    auto no_content = client.read_response();
    ASSERT_TRUE(no_content);
    EXPECT_EQ(no_content->status, 204);
    // A 204 must not announce a length at all, unlike the HEAD answer, which reports the size a
    // GET would have had.
    EXPECT_FALSE(no_content->header("content-length"));
    client.send("GET /304 HTTP/1.1\r\nhost: x\r\n\r\n");
    auto not_modified = client.read_response();
    ASSERT_TRUE(not_modified);
    EXPECT_EQ(not_modified->status, 304);
    // Had any of them carried body bytes, they would precede this answer.
    client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
    auto last = client.read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    EXPECT_EQ(last->body, "twelve bytes");
}

TEST(ServerConnection, ResponseHeadIsLowerCaseWithDate) {
    auto handler = [](const RequestHead&, std::shared_ptr<IncomingBody>) -> Task<Response> {
        Response r;
        r.status = 418;
        // The name is put into the list with capitals, so the lower-case form the client sees is
        // made when the head is written.
        r.fields.push_back({"X-Custom", "Value"});
        r.fields.push_back({"X-Bad", "a\r\nx-injected: 1"});  // never written
        r.body = Bytes::from_string("tea");
        co_return r;
    };
    EngineServer server(handler);
    Client client(server.port());
    client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->header("x-custom"), "Value");
    EXPECT_FALSE(r->header("x-injected"));
    // The client's lookup distinguishes case, so the miss here, together with the hit on x-custom,
    // proves what was on the wire.
    EXPECT_FALSE(r->header("X-Custom"));
    auto date = r->header("date");
    ASSERT_TRUE(date);
    // The HTTP date has a fixed width of 29 characters, of which the last four, from offset 25,
    // are " GMT".
    EXPECT_EQ(date->size(), 29u);
    EXPECT_EQ(date->substr(25), " GMT");
    EXPECT_EQ(r->header("content-length"), "3");
}

TEST(ServerConnection, ChunkedRequestBodyIsDeliveredAsData) {
    Recorder rec;
    rec.read_body = true;
    EngineServer server(recording(rec));
    Client client(server.port());
    // The extension and the trailer are accepted but are no part of the data: the handler sees the
    // chunks of 5 and 6 bytes joined to "hello world".
    client.send(post("transfer-encoding: chunked\r\n",
                     "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nx-trailer: t\r\n\r\n"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello world");
    EXPECT_FALSE(r->header("connection"));
    // The second request shows that the first was consumed to the end of its trailer. Bytes left
    // over would be taken for the start of this request line.
    client.send(post("content-length: 3\r\n", "abc"));
    auto r2 = client.read_response();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "abc");
}

// A failed body read closes the connection and says whether the peer's framing or the
// transport failed.
TEST(ServerConnection, BodyFailureClosesTheConnectionAndHasAKind) {
    struct Case {
        const char* name;
        std::string request;
        bool half_close;  // the peer stops sending after the request
        const char* error;
        IncomingError::Kind kind;
    };
    // The first row sends a chunk size that is no hexadecimal number. The second announces 10
    // bytes, sends 3 and ends its side, so the failure lies in the connection and not in the
    // framing.
    const Case cases[] = {
        {"bad chunk size", post("transfer-encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"),
         false, "bad chunked encoding", IncomingError::Kind::Framing},
        {"cut short", post("content-length: 10\r\n", "abc"), true,
         "connection closed before the request body was complete", IncomingError::Kind::Transport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        rec.read_body = true;
        EngineServer server(recording(rec));
        Client client(server.port());
        client.send(c.request);
        // Only the short body needs this. Without the end of input the server would simply go on
        // waiting for the other seven bytes.
        if (c.half_close) client.shutdown_write();
        auto r = client.read_response();
        ASSERT_TRUE(r);
        // The handler still returns its 200 after the error. The engine adds the close, because
        // after a failed body it cannot tell where the next request would begin.
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
        auto seen = rec.snapshot();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].body_error, c.error);
        EXPECT_EQ(seen[0].body_error_kind, c.kind);
    }
}

TEST(ServerConnection, ContinueIsSentOnlyWhenTheBodyIsRead) {
    Recorder reader;
    reader.read_body = true;
    {
        EngineServer server(recording(reader));
        Client client(server.port());
        // Only the head is sent. The interim answer is prompted by the handler's first read of the
        // body, and the client sends "hello" after it has seen that answer.
        client.send(post("content-length: 5\r\nexpect: 100-continue\r\n", ""));
        auto interim = client.read_response();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        client.send("hello");
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "hello");
        // The body was read to its end, so the connection can be kept although the request used
        // the expectation.
        EXPECT_FALSE(r->header("connection"));
    }
    Recorder ignorer;
    {
        EngineServer server(recording(ignorer));
        Client client(server.port());
        // This handler does not ask for the body, so the final answer comes straight away. The
        // five announced bytes may or may not follow, which leaves no certain start for a next
        // request, and the connection has to close.
        client.send(post("content-length: 5\r\nexpect: 100-continue\r\n", ""));
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);  // no interim answer first
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST(ServerConnection, UnreadBodyNeverLeavesTheConnectionForReuse) {
    Recorder rec;  // never reads bodies
    EngineServer server(recording(rec));
    {
        // The body is still on its way: the connection closes after the answer.
        Client client(server.port());
        // Ten bytes are announced and five sent, so the body is incomplete when the answer is
        // written.
        client.send(post("content-length: 10\r\n", "12345"));
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("connection"), "close");
        // The rest of the body arrives with a request behind it. On a reused connection these
        // bytes could be read as new requests; the final loop checks that /smuggled did not reach
        // the handler.
        client.send("67890" + kSmuggled);
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        // The whole body already arrived with the head: it is skipped and the
        // connection stays usable.
        Client client(server.port());
        // Body and next request go out in a single send, so the engine can skip the five bytes
        // without waiting for the peer.
        client.send(post("content-length: 5\r\n", "12345") + "GET /next HTTP/1.1\r\nhost: x\r\n\r\n");
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->header("connection"));
        auto next = client.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "seen GET /next");
    }
    for (const auto& s : rec.snapshot()) EXPECT_NE(s.target, "/smuggled");
}

TEST(ServerConnection, HeaderReadTimeoutClosesTheConnection) {
    ServerOptions opts;
    opts.header_read_timeout = 200ms;
    Recorder rec;
    EngineServer server(recording(rec), opts);
    // This client sends nothing at all: the time for the first head runs even if not one byte
    // arrives.
    Client silent(server.port());
    EXPECT_TRUE(silent.closed_by_server());
    // The argument selects the connection, counted from 0 in the order in which they came to the
    // server.
    auto outcome = server.outcome(0);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, EngineErrorKind::HeaderTimeout);

    Client partial(server.port());
    // A head that has begun but does not finish is under the same bound and ends with the same
    // error.
    partial.send("GET /x HTTP/1.1\r\nhost:");
    EXPECT_TRUE(partial.closed_by_server());
    auto second = server.outcome(1);
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().kind, EngineErrorKind::HeaderTimeout);
    EXPECT_TRUE(rec.snapshot().empty());
}

TEST(ServerConnection, HeaderReadTimeoutCountsAgainAfterEachExchange) {
    ServerOptions opts;
    opts.header_read_timeout = 200ms;
    Recorder rec;
    EngineServer server(recording(rec), opts);
    Client client(server.port());
    // All three requests use one connection and follow each other without a pause, so the bound
    // must not cut any of them.
    for (int i = 0; i < 3; ++i) {
        client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // Idle after keep-alive exchanges: closed once the wait for the next head expires.
    EXPECT_TRUE(client.closed_by_server());
    auto outcome = server.outcome(0);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    // Running out of time while idle is reported as HeaderTimeout even after successful exchanges,
    // whereas a peer that closes while idle gives a clean end.
    EXPECT_EQ(outcome->error().kind, EngineErrorKind::HeaderTimeout);
    EXPECT_EQ(rec.snapshot().size(), 3u);
}

TEST(ServerConnection, PeerClosingBetweenRequestsIsACleanEnd) {
    Recorder rec;
    EngineServer server(recording(rec));
    {
        Client client(server.port());
        // Leaving the scope destroys the client and so closes its socket. At that moment no byte
        // of a further request has been sent, which makes it a clean end.
        client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
        ASSERT_TRUE(client.read_response());
    }
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);

    {
        Client client(server.port());
        // Here the close falls inside a head, after the field name, so the request is reported as
        // incomplete although the handler was not called for it.
        client.send("GET /x HTTP/1.1\r\nhost:");
    }
    auto partial = server.outcome(1);
    ASSERT_TRUE(partial);
    ASSERT_FALSE(*partial);
    EXPECT_EQ(partial->error().kind, EngineErrorKind::IncompleteRequest);
}

// Awaited by a coroutine spawned detached, serve() has no caller's cancellation to take
// over; it must serve all the same.
TEST(ServerConnection, ServesWhenItsCallerHasNoCancellationSlot) {
    // The context runs on the test's own thread, inside run_for below; nothing happens on the
    // server side before that.
    asio::io_context io(1);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    asio::ip::tcp::socket near(io);
    // The socket takes over sv[0] and closes it. The other end stays with the test, which closes
    // it by hand.
    near.assign(asio::ip::tcp::v4(), sv[0]);
    // Asking for the close makes serving end after one exchange, so the context runs out of work
    // and run_for returns early. The request is short enough to fit in the socket's buffer, so it
    // can be sent before anyone reads.
    const std::string request = "GET /d HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    ASSERT_EQ(::send(sv[1], request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    Recorder rec;
    // Three outcomes can be told apart: empty if serving did not finish in time, false if it ended
    // with an error, and true if it ended cleanly.
    std::optional<bool> clean;
    // With `detached` the spawned coroutine has no cancellation slot, which is the condition under
    // test. The references it captures stay valid because the context is run within this function.
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto r = co_await serve_connection(std::move(near), recording(rec), ServerOptions{});
            clean = r.has_value();
        },
        asio::detached);
    io.run_for(kWait);
    ASSERT_TRUE(clean.has_value());
    EXPECT_TRUE(*clean);
    std::string received;
    char buf[4096];
    // The server has finished by now, so what it wrote is already waiting. MSG_DONTWAIT ends the
    // loop at the end of the data, with 0 or an error, instead of blocking.
    for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) received.append(buf, n);
    ::close(sv[1]);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix
    // without scanning the rest.
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
    EXPECT_NE(received.find("seen GET /d"), std::string::npos) << received;
}

// ---- graceful close ---------------------------------------------------------------

TEST(ServerConnection, GracefulCloseOfAnIdleConnectionIsImmediate) {
    Recorder rec;
    EngineServer server(recording(rec));
    Client client(server.port());
    client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
    // The answer is read to its end before the signal, so the close request meets a connection
    // waiting for its next head.
    ASSERT_TRUE(client.read_response());
    server.signal_graceful();
    EXPECT_TRUE(client.closed_by_server());
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
}

// A handler that waits until released, then answers.
struct Gate {
    // The flags are atomic because the test and the handler use them from different threads: the
    // handler sets `entered` and the test sets `open`.
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<int> polls{0};  // rounds of the wait, each resumed on the connection's strand
};

Task<Response> gated(Gate* gate) {
    gate->entered = true;
    // The timer uses the handler's own executor, so the wait gives the connection's strand free
    // between rounds. A blocking sleep would keep the close request from running at all.
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!gate->open) {
        ++gate->polls;
        t.expires_after(5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Response r;
    r.body = Bytes::from_string("done");
    co_return r;
}

// Polls a condition that has no event to wait on. The condition is tested before the deadline, so
// one that already holds returns without sleeping, and one that does not gives false once kWait
// has passed.
template <class Pred>
bool eventually(Pred pred) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(ServerConnection, GracefulCloseFinishesTheExchangeInProgress) {
    // Both ways of asking for the close must behave alike: through the server's signal and
    // directly on the latest connection.
    for (bool from_watcher : {true, false}) {
        // Declared before the server, so that it outlives the handler, which holds a pointer to
        // it.
        Gate gate;
        EngineServer server([g = &gate](const RequestHead&, std::shared_ptr<IncomingBody>) {
            return gated(g);
        });
        Client client(server.port());
        // /y is sent together with /x and may already be in the server's input when the close is
        // requested; it must still go unanswered.
        client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\nGET /y HTTP/1.1\r\nhost: x\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
        if (from_watcher) {
            server.signal_graceful();
            // The signal is passed on by another thread, so the test waits until it has been
            // delivered before it counts polls.
            ASSERT_TRUE(eventually([&] { return server.graceful_sent() == 1; }));
        } else {
            server.graceful_latest();
        }
        // The close request is queued on the connection's strand; a poll whose timer
        // was set after this point runs after it there.
        const int seen = gate.polls.load();
        // Two more rounds are needed. If `seen` is 5, the timer of round 5 may have been set
        // before the request was queued, but round 6 sets its timer afterwards. When the count
        // reaches 7 that timer has fired, so the request has run.
        ASSERT_TRUE(eventually([&] { return gate.polls.load() >= seen + 2; }));
        EXPECT_FALSE(server.ended());
        gate.open = true;
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "done");
        // The client did not ask for a close, so this field comes from the graceful request, which
        // therefore took effect before the head was written.
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(client.closed_by_server());  // /y is never served
        client.shutdown_write();
        auto outcome = server.outcome();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(*outcome);
    }
}

// ---- response bodies --------------------------------------------------------------

class ScriptedStream final : public StreamBody {
public:
    // With `ready`, every chunk after the first one awaited is also at hand at once.
    ScriptedStream(std::vector<std::string> chunks, bool fail_at_end, bool ready = false,
                   std::string fail_text = "disk went away")
        : chunks_(std::move(chunks)), fail_(fail_at_end), ready_(ready),
          fail_text_(std::move(fail_text)) {}
    // Hands out the scripted chunks in order, then either fails or returns an empty optional as
    // the end. An empty string in the script is a chunk, not the end: in {"ab", "", "cd"} the
    // engine must go on to "cd".
    Task<Result<std::optional<Bytes>, IoError>> next_chunk() override {
        if (i_ < chunks_.size()) co_return std::optional<Bytes>(Bytes::from_string(chunks_[i_++]));
        if (fail_) co_return err(IoError::custom(IoErrorKind::Other, fail_text_));
        co_return std::optional<Bytes>{};
    }
    // Returns nothing both when the stream is not of the ready kind and when the script is used
    // up. It cannot report the end or a failure, so the engine learns those from next_chunk().
    std::optional<Bytes> next_ready() override {
        if (!ready_ || i_ >= chunks_.size()) return std::nullopt;
        return Bytes::from_string(chunks_[i_++]);
    }
    // Counts the chunks handed out by both methods. The test reads it after serving has ended,
    // when nothing else uses the stream.
    std::size_t taken() const { return i_; }

private:
    std::vector<std::string> chunks_;
    // Shared by both methods, so a chunk taken ahead is not delivered again.
    std::size_t i_ = 0;
    bool fail_;
    bool ready_;
    std::string fail_text_;
};

struct StreamCase {
    const char* name;
    // Kept as text because it goes into the response unchanged. Without a value the engine chooses
    // the framing: chunked for HTTP/1.1 and closing at the end for HTTP/1.0.
    std::optional<std::string> content_length;
    std::vector<std::string> chunks;
    bool fail_at_end;
    const char* version;
    std::string expected_body;  // as the client sees it
    bool aborted;               // the connection is cut without a complete answer
    bool ready = false;         // chunks after the first are at hand (gathered writes)
    std::size_t max_taken = SIZE_MAX;  // chunks the engine may take from the body at most
    std::string fail_text = "disk went away";
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamedResponse : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamedResponse, NeverLongerOrShorterThanAnnounced) {
    const auto& c = GetParam();
    // The handler gets a shared pointer, so the test can still ask for taken() after the engine
    // has let go of the body.
    auto stream = std::make_shared<ScriptedStream>(c.chunks, c.fail_at_end, c.ready, c.fail_text);
    auto handler = [&c, stream](const RequestHead&,
                                std::shared_ptr<IncomingBody>) -> Task<Response> {
        Response r;
        // The length comes from the row and may disagree with the chunks, which is the point of
        // several rows.
        if (c.content_length) r.fields.push_back({"content-length", *c.content_length});
        r.body = std::shared_ptr<StreamBody>(stream);
        co_return r;
    };
    EngineServer server(handler);
    Client client(server.port());
    client.send(std::string("GET /x ") + c.version + "\r\nhost: x\r\n\r\n");
    auto r = client.read_response();
    client.shutdown_write();
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome) << c.name;
    // Checked before the branch, so the bound on taken chunks applies to completed and cut answers
    // alike.
    EXPECT_LE(stream->taken(), c.max_taken) << c.name;
    if (c.aborted) {
        // The client must notice the cut under every framing. An answer delimited by the close is
        // the hardest case, since an ordinary close would make a failed body look complete.
        EXPECT_FALSE(r) << c.name;
        ASSERT_FALSE(*outcome) << c.name;
        EXPECT_EQ(outcome->error().kind, EngineErrorKind::ResponseBody) << c.name;
        return;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, c.expected_body) << c.name;
    // Surplus bytes would show up here. With a length of 4 and the chunks "abc", "def" and "ghi",
    // "ef" must not be sent after "abcd".
    EXPECT_TRUE(client.pending().empty()) << c.name;
}

// In the row that limits taken chunks, "abc" is awaited and gives 3 of 4 bytes; "def" is taken for
// the fourth, and the other two chunks must stay in the stream, hence at most 2. The length of the
// last row, 16,777,216, is four times 4 MiB.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamedResponse,
    ::testing::Values(
        StreamCase{"exact", "6", {"abc", "def"}, false, "HTTP/1.1", "abcdef", false},
        StreamCase{"longer is cut at the length", "4", {"abc", "def", "ghi"}, false, "HTTP/1.1",
                   "abcd", false},
        StreamCase{"ends early aborts", "10", {"abc"}, false, "HTTP/1.1", "", true},
        StreamCase{"fails aborts", "6", {"abc"}, true, "HTTP/1.1", "", true},
        StreamCase{"no length is chunked on 1.1", std::nullopt, {"ab", "", "cd"}, false, "HTTP/1.1",
                   "abcd", false},
        // A failure is one whatever its text: a chunked answer is cut, not completed.
        StreamCase{"fails without a text aborts chunked", std::nullopt, {"ab"}, true, "HTTP/1.1", "",
                   true, false, SIZE_MAX, ""},
        StreamCase{"fails without a text aborts close-delimited", std::nullopt, {"ab"}, true,
                   "HTTP/1.0", "", true, false, SIZE_MAX, ""},
        StreamCase{"fails aborts close-delimited", std::nullopt, {"ab", "cd"}, true, "HTTP/1.0", "",
                   true},
        StreamCase{"fails without a text aborts counted", "4", {"ab"}, true, "HTTP/1.1", "", true,
                   false, SIZE_MAX, ""},
        StreamCase{"no length is close-delimited on 1.0", std::nullopt, {"ab", "cd"}, false,
                   "HTTP/1.0", "abcd", false},
        // Chunks at hand go out together with the awaited one, under the same rules.
        StreamCase{"ready exact", "9", {"abc", "def", "ghi"}, false, "HTTP/1.1", "abcdefghi",
                   false, true},
        StreamCase{"ready is cut at the length and not taken beyond it", "4",
                   {"abc", "def", "ghi", "jkl"}, false, "HTTP/1.1", "abcd", false, true, 2},
        StreamCase{"ready ends early aborts", "10", {"abc", "def"}, false, "HTTP/1.1", "", true,
                   true},
        StreamCase{"ready fails aborts", "9", {"abc", "def"}, true, "HTTP/1.1", "", true, true},
        StreamCase{"ready chunked", std::nullopt, {"ab", "", "cd", "ef"}, false, "HTTP/1.1",
                   "abcdef", false, true},
        StreamCase{"ready close-delimited on 1.0", std::nullopt, {"ab", "cd"}, false,
                   "HTTP/1.0", "abcd", false, true},
        // More than the socket takes at once: the rest of a write waits for room.
        StreamCase{"ready larger than the socket buffer", "16777216",
                   {std::string(4 << 20, 'a'), std::string(4 << 20, 'b'),
                    std::string(4 << 20, 'c'), std::string(4 << 20, 'd')},
                   false, "HTTP/1.1",
                   std::string(4 << 20, 'a') + std::string(4 << 20, 'b') +
                       std::string(4 << 20, 'c') + std::string(4 << 20, 'd'),
                   false, true}),
    [](const auto& info) {
        // The same replacement as for the framing table, with the same need for names that stay
        // distinct afterwards.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(ServerConnection, InMemoryBodyIsCutAtItsContentLength) {
    auto handler = [](const RequestHead&, std::shared_ptr<IncomingBody>) -> Task<Response> {
        Response r;
        r.fields.push_back({"content-length", "3"});
        r.body = Bytes::from_string("abcdef");
        co_return r;
    };
    EngineServer server(handler);
    Client client(server.port());
    // The second request tests the boundary: if the surplus "def" were written after the first
    // answer, the client could not parse the next one.
    client.send("GET /a HTTP/1.1\r\nhost: x\r\n\r\nGET /b HTTP/1.1\r\nhost: x\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "abc");
    }
}

// ---- the body read from elsewhere --------------------------------------------------

Task<std::string> drain(std::shared_ptr<IncomingBody> body) {
    std::string out;
    for (;;) {
        // Reads to the end and returns the data, or turns an error into text so that one string
        // can carry either result. The shared pointer held by the coroutine keeps the body alive
        // when it is read on another thread.
        auto item = co_await body->next();
        if (auto* b = std::get_if<Bytes>(&item)) out += b->view();
        else if (auto* e = std::get_if<IncomingError>(&item)) co_return "error: " + e->message;
        else co_return out;
    }
}

TEST(ServerConnection, BodyReadOnAnotherExecutorAndAfterTheCall) {
    asio::io_context other;
    // The guard keeps run() from returning while the second context has nothing to do, which is
    // the case before the first read and between the two.
    auto guard = asio::make_work_guard(other);
    std::thread other_thread([&] { other.run(); });
    std::shared_ptr<IncomingBody> kept;
    std::mutex kept_mu;
    auto handler = [&](const RequestHead& head,
                       std::shared_ptr<IncomingBody> body) -> Task<Response> {
        Response r;
        if (head.target() == "/keep") {
            std::lock_guard lock(kept_mu);
            // The lock covers only this assignment, with no co_await while it is held. Keeping the
            // pointer lets the object outlive the exchange it belongs to.
            kept = body;  // read only after the call
            co_return r;
        }
        auto task = drain(body);
        // The body is read on the other thread, and the handler resumes on its own executor when
        // that is done, so `r` is touched only there.
        auto text = co_await asio::co_spawn(other, std::move(task), asio::use_awaitable);
        r.body = Bytes::from_string(text);
        co_return r;
    };
    EngineServer server(handler);
    Client client(server.port());
    client.send("POST /read HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n4\r\nsome\r\n");
    // The pause makes it likely that the reader is already waiting on the other executor when the
    // second chunk arrives.
    std::this_thread::sleep_for(20ms);
    client.send("5\r\n data\r\n0\r\n\r\n");
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "some data");

    client.send("POST /keep HTTP/1.1\r\ncontent-length: 2\r\n\r\nok");
    ASSERT_TRUE(client.read_response());
    std::shared_ptr<IncomingBody> stale;
    {
        std::lock_guard lock(kept_mu);
        // Copied under the lock and then used without it, as the handler writes `kept` from the
        // server's side.
        stale = kept;
    }
    ASSERT_TRUE(stale);
    auto late = asio::co_spawn(other, drain(stale), asio::use_future);
    ASSERT_EQ(late.wait_for(kWait), std::future_status::ready);
    // The two bytes "ok" had been sent, but the exchange is over, so a late read must end in an
    // error and not wait for data.
    EXPECT_EQ(late.get(), "error: request body is no longer available");
    guard.reset();
    other.stop();
    // The thread must be joined before its object is destroyed, or the program would be
    // terminated; stopping the context first makes run() return.
    other_thread.join();
}

// Tells the test it was called, then never answers.
Task<Response> answer_never(std::promise<void>* called) {
    // A promise can be fulfilled once, so this handler suits a test that sends a single request; a
    // second call would throw.
    called->set_value();
    asio::steady_timer forever(co_await asio::this_coro::executor);
    // The timer does not expire in practice. The wait ends by cancellation, which use_awaitable
    // turns into an exception, so the response below is not returned.
    forever.expires_at(std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return Response{};
}

// abort() cuts the exchange in progress, whatever the callback waits for: serve()
// reports the abort and the peer sees the connection closed.
TEST(ServerConnection, AbortCutsTheExchangeInProgress) {
    std::promise<void> called;
    auto called_future = called.get_future();
    EngineServer server([&called](const RequestHead&, std::shared_ptr<IncomingBody>) {
        return answer_never(&called);
    });
    Client client(server.port());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\n"));
    // Waiting for the handler makes sure that the abort meets a running exchange and not a
    // connection still reading its head.
    ASSERT_EQ(called_future.wait_for(kWait), std::future_status::ready);
    server.abort_latest();
    auto out = server.outcome();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind, EngineErrorKind::Aborted);
    EXPECT_TRUE(client.closed_by_server());
}

TEST(ServerConnection, HandlerExceptionIsAnswered500) {
    auto handler = [](const RequestHead&, std::shared_ptr<IncomingBody>) -> Task<Response> {
        throw std::runtime_error("boom");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of the awaited task.
        co_return Response{};
    };
    EngineServer server(handler);
    Client client(server.port());
    client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("connection"), "close");
    client.shutdown_write();
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, EngineErrorKind::Handler);
    EXPECT_EQ(outcome->error().message(), "request handler failed: boom");
}

// Whatever a failure's text says (nothing, or no std::exception at all), it is a
// failure: answered 500 and closed, never a default response.
TEST(ServerConnection, HandlerFailureWithoutATextIsStillA500) {
    // Variant 0 throws an exception with an empty text and variant 1 a plain int, which a handler
    // for std::exception does not catch.
    for (int variant : {0, 1}) {
        auto handler = [variant](const RequestHead&, std::shared_ptr<IncomingBody>) -> Task<Response> {
            if (variant == 0) throw std::runtime_error("");
            throw 42;
            co_return Response{};
        };
        EngineServer server(handler);
        Client client(server.port());
        client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\nGET /y HTTP/1.1\r\nhost: x\r\n\r\n");
        auto r = client.read_response();
        ASSERT_TRUE(r) << variant;
        EXPECT_EQ(r->status, 500) << variant;
        EXPECT_EQ(r->body, "500 Internal Server Error\n") << variant;
        EXPECT_EQ(r->header("connection"), "close") << variant;
        EXPECT_TRUE(client.closed_by_server()) << variant;  // /y is never served
        client.shutdown_write();
        auto outcome = server.outcome();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().kind, EngineErrorKind::Handler) << variant;
        // Even without a text from the exception the engine must supply a detail, so that the
        // reported error is not blank.
        EXPECT_FALSE(outcome->error().detail.empty()) << variant;
    }
}

// A check above the engine that refuses a request for its repeated content-length ends
// the connection, even without saying so: the next pipelined request is not served.
TEST(ServerConnection, RepeatedLengthRefusedAboveTheEngineCloses) {
    // Atomic because the handler counts on the server's side while the test reads the value.
    std::atomic<int> calls{0};
    auto handler = [&calls](const RequestHead& h, std::shared_ptr<IncomingBody>) -> Task<Response> {
        ++calls;
        Response r;
        // The engine accepts equal repeated lengths, as the framing table shows, so the request
        // gets this far and the refusal is the handler's own.
        r.status = h.headers().count("content-length") > 1 ? 400 : 200;
        r.body = Bytes::from_string("x");
        co_return r;
    };
    EngineServer server(handler);
    Client client(server.port());
    // The whole body comes with the head, so the close cannot be put down to unread input still on
    // its way; it must follow from the refusal.
    client.send(post("content-length: 5\r\ncontent-length: 5\r\n", "hello") +
                "GET /after HTTP/1.1\r\nhost: x\r\n\r\n");
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
    client.shutdown_write();
    ASSERT_TRUE(server.outcome());
    EXPECT_EQ(calls.load(), 1);  // /after never reached the callback
}

// ---- a send that makes no progress --------------------------------------------------

// A long body made while it is sent; `token` stands for the permit a file stream holds
// and is released with the body.
class LongStream final : public StreamBody {
public:
    LongStream(std::uint64_t length, std::shared_ptr<int> token)
        : left_(length), token_(std::move(token)) {}
    Task<Result<std::optional<Bytes>, IoError>> next_chunk() override {
        if (left_ == 0) co_return std::optional<Bytes>{};
        // The smaller value is chosen in 64 bits and is at most 256 KiB, so the cast cannot lose
        // anything. A body of 12 MiB is delivered in 48 such chunks.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, 256 * 1024));
        left_ -= n;
        co_return std::optional<Bytes>(Bytes::from_string(std::string(n, 'z')));
    }

private:
    std::uint64_t left_;
    // Not read anywhere: what matters is its lifetime, which ends with the stream.
    std::shared_ptr<int> token_;
};

// `seen` gets a weak reference before the token moves into the stream. After that the stream is
// the sole owner, so the reference expires exactly when the body is destroyed. The pointer must
// stay valid for as long as the handler can be called.
RequestHandler long_body(std::uint64_t length, std::weak_ptr<int>* seen) {
    return [length, seen](const RequestHead&, std::shared_ptr<IncomingBody>) -> Task<Response> {
        auto token = std::make_shared<int>(1);
        *seen = token;
        Response r;
        r.fields.push_back({"content-length", std::to_string(length)});
        r.body = std::shared_ptr<StreamBody>(std::make_shared<LongStream>(length, std::move(token)));
        co_return r;
    };
}

TEST(ServerConnection, StalledReaderIsCutAndReleasesTheBody) {
    ServerOptions options;
    options.header_read_timeout = 300ms;  // also the bound of a send without progress
    std::weak_ptr<int> token;
    // A body of 256 MiB is far more than the socket buffers take, so the send is certain to stall
    // when nobody reads.
    EngineServer server(long_body(256ull << 20, &token), options);
    Client client(server.port(), 4096);
    ASSERT_TRUE(client.connected());
    client.send("GET /big HTTP/1.1\r\nhost: x\r\n\r\n");
    // Never reads: the server's send stops making progress and is cut.
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome) << "the stalled send was not cut within the wait";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, EngineErrorKind::SendTimeout);
    EXPECT_EQ(outcome->error().message(), "response send made no progress for 300 ms");
    // Checked after the result has arrived, so the body must have been released by the time
    // serving reports its end.
    EXPECT_TRUE(token.expired());  // the body (and what it holds) is gone
}

TEST(ServerConnection, SlowSteadyReaderIsNeverCut) {
    ServerOptions options;
    options.header_read_timeout = 1s;
    const std::uint64_t length = 12ull << 20;
    std::weak_ptr<int> token;
    EngineServer server(long_body(length, &token), options);
    Client client(server.port(), 16384);
    ASSERT_TRUE(client.connected());
    // (The connection then closes: an idle keep-alive wait would count its own timeout
    // while the last bytes are still being read.)
    client.send("GET /big HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    // A little at a time, pausing far less than the bound between reads, for several
    // times the bound in all.
    const auto start = std::chrono::steady_clock::now();
    // The body is left unread here so that the loop below can take it at its own pace.
    auto r = client.read_response(true);  // the head only
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    std::uint64_t body = 0;
    // If each call gets its full 64 KiB, a round takes four calls and 256 KiB, so 12 MiB need 48
    // rounds and about 4.8 seconds of pauses. Each pause is a tenth of the one-second bound, so a
    // bound on the whole send would cut this reader, while one on lack of progress does not.
    while (body < length) {
        std::size_t round = 0;
        while (round < 256 * 1024 && body < length) {
            const std::size_t got =
                client.discard(static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, length - body)));
            // Getting nothing means that the connection ended before the announced length. Without
            // this check the loop would not finish.
            ASSERT_GT(got, 0u) << "cut after " << body << " bytes";
            round += got;
            body += got;
        }
        std::this_thread::sleep_for(100ms);  // pacing of the reader, not synchronisation
    }
    EXPECT_EQ(body, length);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);  // it did outlast the bound
    EXPECT_TRUE(client.closed_by_server());
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome);
    // The text after << is evaluated only if the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(*outcome) << outcome->error().message();
}

}  // namespace
}  // namespace corvane::engine::testing
