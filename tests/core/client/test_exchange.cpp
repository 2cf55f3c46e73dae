// The exchange against tiny loopback servers, each scripted for one case. Every wait
// of the servers is bounded by poll timeouts; every client call by its timeouts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_request.hpp"
#include "client/http_client.hpp"

namespace {

using namespace corvane::client;
using test::make_request;
using namespace std::chrono_literals;
using corvane::Result;

constexpr int kServerWaitMs = 10'000;  // bound on any single server-side wait

// Owns one descriptor, with -1 for none. Moving leaves -1 in the source, so a descriptor is closed
// once; declaring the moves also rules out copies.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Storing -1 after the close keeps a later reset or the destructor from closing a number that
    // the system may have handed out again.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// On success `port` is the port in host byte order. If bind or listen fails, the result holds -1
// and `port` is untouched; a failed socket call needs no check of its own, since bind then fails
// on -1.
Fd listen_loopback(int backlog, std::uint16_t& port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests can run side by side; getsockname below
    // reads the choice back.
    a.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    if (::listen(fd.get(), backlog) != 0) return Fd();
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Also true when the peer has closed or the socket has an error, because poll reports those as
// well. A recv has to follow to tell data from a close. False means the time ran out or poll
// itself failed.
bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // The client may close before everything is sent; MSG_NOSIGNAL turns that into an error
        // return, where a SIGPIPE would end the whole test process. A send may also take only part
        // of the data, hence the loop.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one request: its head and a body of the declared content-length.
std::string read_request(int fd) {
    std::string got;
    char buf[4096];
    // The largest value stands for "length not known yet" and keeps the loop running until the
    // head is complete.
    std::size_t want = std::string::npos;
    while (got.size() < want) {
        // A timeout, a close or an error ends the read, and whatever has arrived so far is
        // returned; callers may get a partial request.
        if (!wait_readable(fd, kServerWaitMs)) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        const auto end = got.find("\r\n\r\n");
        // The second condition makes the length be worked out only once, when the blank line first
        // appears.
        if (end != std::string::npos && want == std::string::npos) {
            std::size_t length = 0;
            // The search is for lowercase, which is how the client is expected to write its names.
            // Requiring the match to lie before `end` ignores the same text inside a body.
            const auto cl = got.find("content-length: ");
            // 16 is the length of "content-length: "; stoul stops at the carriage return after the
            // digits.
            if (cl != std::string::npos && cl < end) length = std::stoul(got.substr(cl + 16));
            // The total is the head, the 4 bytes of the blank line and the body. With a head
            // ending at offset 100 and a length of 3, reading stops once 107 bytes are in.
            want = end + 4 + length;
        }
    }
    return got;
}

// Waits until the peer closes (or the bound passes), dropping what it sends.
void drain_until_closed(int fd) {
    char buf[4096];
    while (wait_readable(fd, kServerWaitMs)) {
        // Zero is an orderly close and a negative value an error such as a reset; both mean that
        // the peer is gone.
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

// Accepts connections on 127.0.0.1:<port> and runs `script` on each, on a thread.
class LoopbackServer {
public:
    using Script = std::function<void(int fd, std::string& received)>;

    // The thread starts in the constructor body, after the listener and port are set and the other
    // members are initialised, because run uses them at once. The port is thus valid as soon as
    // the constructor returns.
    explicit LoopbackServer(Script script, int backlog = 16) : script_(std::move(script)) {
        listener_ = listen_loopback(backlog, port_);
        thread_ = std::thread([this] { run(); });
    }
    // run notices the flag within about 50 ms when idle, but a script that is already running is
    // finished first. Destruction can therefore take as long as the waits in that script.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int connections() const { return connections_.load(); }
    // Returns a copy made under the lock, because the server thread may be appending at the same
    // moment.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Serves one connection at a time; others wait in the listen backlog. A connection is counted
    // before its script runs but its request is recorded only afterwards, so a client that already
    // has its answer may not find its request in received() yet.
    void run() {
        while (!stop_) {
            // The short wait is what lets the loop look at `stop_` again when nobody connects.
            if (!wait_readable(listener_.get(), 50)) continue;
            // Declared before the lock and the record, so the connection is closed last, after the
            // request has been stored.
            Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.get() < 0) continue;
            ++connections_;
            std::string got;
            script_(conn.get(), got);
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(got));
        }
    }

    Script script_;
    Fd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// Reads the request, then answers with `reply` and closes.
LoopbackServer::Script answer(std::string reply) {
    // An empty reply sends nothing, so the client sees the connection close right after its
    // request.
    return [reply = std::move(reply)](int fd, std::string& got) {
        got = read_request(fd);
        send_all(fd, reply);
    };
}

// Five seconds is ample for a loopback exchange and still ends a test that hangs. Tests about
// timeouts shorten or lengthen a single field.
ClientConfig quick_config() {
    ClientConfig c;
    c.connect_timeout = ClientDuration::from_secs(5);
    c.request_timeout = ClientDuration::from_secs(5);
    return c;
}


std::string body_text(const ClientResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(Exchange, OkWithBodyAndWhatTheServerSaw) {
    LoopbackServer server(answer(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Dup: 1\r\nX-Dup: 2\r\n"
        "X-Ctl: a\x01z\r\nX-High: caf\xC3\xA9\r\nX-Empty:\r\n\r\nhello"));
    const HttpClient client(quick_config());
    const ClientRequest req = make_request(ClientMethod::Post, server.url("/p?q=1"),
                                           {{"X-Test", "yes"}}, ClientBody{'a', 'b', 'c'});
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_text(*r), "hello");
    EXPECT_EQ(r->headers.at("content-length"), "5");
    // For a repeated name the last value is expected to win. An empty value is kept, while headers
    // whose value contains a control byte or non-ASCII bytes are missing from the result.
    EXPECT_EQ(r->headers.at("x-dup"), "2");
    EXPECT_EQ(r->headers.at("x-empty"), "");
    EXPECT_EQ(r->headers.count("x-ctl"), 0u);
    EXPECT_EQ(r->headers.count("x-high"), 0u);

    // The server records the request after its answer is out; give it a moment.
    for (int i = 0; i < 200 && server.received().empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& got = seen[0];
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(got.rfind("POST /p?q=1 HTTP/1.1\r\n", 0), 0u) << got;
    // The leading line break ties the match to the start of a header line.
    EXPECT_NE(got.find("\r\nx-test: yes\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nhost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos) << got;
    EXPECT_NE(got.find("\r\nuser-agent: corvane-client/0.1\r\n"), std::string::npos) << got;
    // This one string also checks that content-length is the last header and that the body follows
    // the blank line directly.
    EXPECT_NE(got.find("\r\ncontent-length: 3\r\n\r\nabc"), std::string::npos) << got;

    // The request is unchanged and can be sent again, on a new connection.
    auto again = client.send(req);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(body_text(*again), "hello");
    // Two sends make two connections, so none is reused. No waiting is needed, because the count
    // is raised before the script answers.
    EXPECT_EQ(server.connections(), 2);
}

// The reply promises 1000 bytes and then closes. A client that waited for a body would fail with
// an early close, so success shows that the length is ignored for HEAD.
TEST(Exchange, HeadHasNoBodyWhateverTheLength) {
    LoopbackServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"));
    auto r = HttpClient(quick_config()).send(make_request(ClientMethod::Head, server.url()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->headers.at("content-length"), "1000");
}

struct ResponseCase {
    const char* name;
    std::string reply;                   // sent after the request was read
    std::optional<std::uint64_t> limit;  // max_response_body_bytes
    int status;                          // 0: an error is expected
    std::string body_or_error;           // the body, or the error message
};

class ResponseTable : public ::testing::TestWithParam<ResponseCase> {};

// Each row gets a server and a client of its own. A limit of nullopt is passed on as no limit at
// all.
TEST_P(ResponseTable, Outcome) {
    const ResponseCase& c = GetParam();
    LoopbackServer server(answer(c.reply));
    ClientConfig config = quick_config();
    config.max_response_body_bytes = c.limit;
    auto r = HttpClient(config).send(make_request(ClientMethod::Get, server.url()));
    if (c.status == 0) {
        ASSERT_FALSE(r) << "status " << r->status;
        EXPECT_EQ(r.error().message(), c.body_or_error);
        return;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(body_text(*r), c.body_or_error);
}

// The chunks carry 3 + 4 = 7 bytes of data, so limits of 7 and 6 lie on either side of the
// boundary. The chunk extension must not end up in the body.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n";

// The limit rows cover the three ways a body can be framed: chunks, a declared length and reading
// until close. A body exactly at the limit passes, and chunk framing does not count towards it.
// The other rows expect an interim 100 to be skipped, trailers to be refused, and a close inside
// the head or body to be an error rather than a short result. The row names become test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseTable,
    ::testing::Values(
        ResponseCase{"chunked", kChunked, 10485760, 200, "abcdefg"},
        ResponseCase{"chunked_at_limit", kChunked, 7, 200, "abcdefg"},
        ResponseCase{"chunked_over_limit", kChunked, 6, 0, "response body too large: limit=6"},
        ResponseCase{"length_at_limit", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", 4,
                     200, "abcd"},
        ResponseCase{"length_over_limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 4,
                     0, "response body too large: limit=4"},
        ResponseCase{"to_eof_over_limit", "HTTP/1.1 200 OK\r\n\r\nabcde", 4, 0,
                     "response body too large: limit=4"},
        ResponseCase{"no_limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(3'000'000, 'x'),
                     std::nullopt, 200, std::string(3'000'000, 'x')},
        ResponseCase{"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "1\r\na\r\n0\r\nX-Sum: 1\r\n\r\n",
                     10485760, 0, "protocol error: non-data frame in response"},
        ResponseCase{"interim_then_final",
                     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
                     10485760, 201, "ok"},
        ResponseCase{"no_content", "HTTP/1.1 204 No Content\r\n\r\n", 10485760, 204, ""},
        ResponseCase{"malformed", "HTTP/1.1 2x0 OK\r\n\r\n", 10485760, 0,
                     "protocol error: invalid HTTP response: bad status"},
        ResponseCase{"not_http", "hello there\r\n\r\n", 10485760, 0,
                     "protocol error: invalid HTTP response: bad version"},
        ResponseCase{"head_too_large",
                     "HTTP/1.1 200 OK\r\nX-Big: " + std::string(420'000, 'b') + "\r\n\r\n",
                     10485760, 0, "protocol error: message head is too large"},
        ResponseCase{"closed_mid_head", "HTTP/1.1 200 OK\r\nContent-Le", 10485760, 0,
                     "protocol error: connection closed before message completed"},
        ResponseCase{"closed_mid_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                     10485760, 0, "protocol error: connection closed before message completed"},
        ResponseCase{"closed_before_answer", "", 10485760, 0,
                     "protocol error: connection closed before message completed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Together with the 420,000-byte row of the table, which is refused, this places the head limit
// somewhere above 300,000 bytes. A reply of this size also has to be put together from many reads.
TEST(Exchange, LargeHeadWithinTheLimitIsRead) {
    LoopbackServer server(answer("HTTP/1.1 200 OK\r\nX-Big: " + std::string(300'000, 'b') +
                                 "\r\nContent-Length: 2\r\n\r\nok"));
    auto r = HttpClient(quick_config()).send(make_request(ClientMethod::Get, server.url()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->headers.at("x-big").size(), 300'000u);
    EXPECT_EQ(body_text(*r), "ok");
}

// A server that never answers, and one that trickles a body: both end at the request
// deadline, not when the server gives up.
TEST(Exchange, SlowServersTimeOutAtTheRequestDeadline) {
    // Both scripts are declared as Script rather than auto, so that the two pairs in the loop
    // below have the same type, as a braced list requires.
    const LoopbackServer::Script silent = [](int fd, std::string& got) {
        got = read_request(fd);
        drain_until_closed(fd);  // ends once the client gives up
    };
    const LoopbackServer::Script trickle = [](int fd, std::string& got) {
        got = read_request(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        // 100 steps of up to 50 ms trickle for about 5 s. Since a byte arrives every 50 ms, a
        // timeout that restarted on each read would not fire; only a deadline for the whole
        // request ends this in time.
        for (int i = 0; i < 100; ++i) {
            send_all(fd, "x");
            // The client sends nothing after its request, so readable here means that it has
            // closed.
            if (wait_readable(fd, 50)) return;  // the client closed
        }
    };
    for (const auto& [name, script] : {std::pair{"never answers", silent},
                                        std::pair{"trickles its body", trickle}}) {
        SCOPED_TRACE(name);
        LoopbackServer server(script);
        ClientConfig config = quick_config();
        // This is 0.3 s, in seconds and nanoseconds. The connect timeout stays at 5 s, so the
        // message has to come from the request deadline.
        config.request_timeout = ClientDuration{0, 300'000'000};
        auto r = HttpClient(config).send(make_request(ClientMethod::Get, server.url()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "timeout: request timed out");
    }
}

TEST(Exchange, RefusedConnectionIsAConnectError) {
    std::uint16_t port = 0;
    { Fd gone = listen_loopback(1, port); }  // bound, then closed: nothing listens
    auto r = HttpClient(quick_config())
                 .send(make_request(ClientMethod::Get, "http://127.0.0.1:" + std::to_string(port)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientErrorKind::ConnectError);
    // 111 is ECONNREFUSED on Linux, so the expected text is tied to that platform.
    EXPECT_EQ(r.error().reason(), "Connection refused (os error 111)");
}

TEST(Exchange, ConnectTimeoutWhenTheListenerDropsSyns) {
    // A listener with a full accept queue drops further SYNs: connects hang.
    std::uint16_t port = 0;
    // A backlog of 0 keeps the accept queue as small as the kernel allows, and nothing in this
    // test ever accepts from it.
    Fd listener = listen_loopback(0, port);
    ASSERT_GE(listener.get(), 0);
    // Keeps the filler sockets open until the test ends; closing them early would defeat the
    // filling of the queue.
    std::vector<Fd> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a filler that meets the full queue would otherwise hang in
        // connect. The results of those connects do not matter.
        Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        (void)::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(std::move(f));
    }
    ClientConfig config = quick_config();
    // Only the connect timeout is shortened, and the request timeout stays at 5 s, so the message
    // shows which of the two has fired.
    config.connect_timeout = ClientDuration{0, 300'000'000};
    auto r = HttpClient(config).send(
        make_request(ClientMethod::Get, "http://127.0.0.1:" + std::to_string(port)));
    // Whether a full queue really makes a connect hang depends on the system. Both other outcomes
    // skip the test instead of failing it.
    if (r) GTEST_SKIP() << "this kernel accepted the connection";
    if (r.error().kind() != ClientErrorKind::Timeout) {
        GTEST_SKIP() << "connect did not hang here: " << r.error().message();
    }
    EXPECT_EQ(r.error().message(), "timeout: connection timed out");
}

// The same host with http gives a lookup error in the next test. Getting the TLS error here shows
// that the scheme is checked before the name is resolved.
TEST(Exchange, HttpsIsRefusedBeforeAnyNetworkActivity) {
    // The host cannot resolve; no lookup is made.
    auto r = HttpClient(quick_config())
                 .send(make_request(ClientMethod::Get, "https://no-such-host.invalid/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "TLS error: TLS support not enabled; enable the client-tls feature");
}

// Names under .invalid are reserved and never resolve. The longer connect timeout leaves room for
// a slow resolver, and a timeout is skipped because it says nothing about how a failed lookup is
// reported.
TEST(Exchange, UnresolvableHostIsAConnectError) {
    ClientConfig config = quick_config();
    config.connect_timeout = ClientDuration::from_secs(20);
    auto r = HttpClient(config).send(make_request(ClientMethod::Get, "http://no-such-host.invalid/"));
    ASSERT_FALSE(r);
    if (r.error().kind() == ClientErrorKind::Timeout) GTEST_SKIP() << "resolver too slow here";
    EXPECT_EQ(r.error().kind(), ClientErrorKind::ConnectError);
    // Only the prefix is compared, since the rest of the text comes from the resolver and varies
    // between systems.
    EXPECT_EQ(r.error().reason().rfind("failed to lookup address information: ", 0), 0u)
        << r.error().reason();
}

// The server listens on IPv4 only, so if ::1 is tried first it has to fail and the client has to
// go on to 127.0.0.1.
TEST(Exchange, LocalhostResolvesAndConnects) {
    LoopbackServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    auto r = HttpClient(quick_config())
                 .send(make_request(ClientMethod::Get,
                                    "http://localhost:" + std::to_string(server.port()) + "/"));
    // localhost may resolve to ::1 first; the addresses are tried in order.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // Waits up to 200 x 10 ms = 2 s for the server thread to store the request.
    for (int i = 0; i < 200 && server.received().empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 1u);
    // The Host header carries the name from the URL, not the address it resolved to.
    EXPECT_NE(seen[0].find("\r\nhost: localhost:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
}

TEST(Exchange, BracketedIpv6LiteralIsConnectedDirectly) {
    // LoopbackServer listens on IPv4 only, so this test sets up its own listener and serves one
    // connection on a thread. The port is left at 0 for the kernel to choose.
    Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener.get(), 4) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin6_port));
    // Written by the server thread and read only after the join, so it needs no lock.
    std::string got;
    std::thread server([&] {
        if (!wait_readable(listener.get(), kServerWaitMs)) return;
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        got = read_request(conn.get());
        send_all(conn.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
    });
    auto r = HttpClient(quick_config()).send(make_request(ClientMethod::Get, "http://[::1]:" + port + "/"));
    // The join has to come before the first ASSERT: a failed ASSERT returns from the test, and
    // destroying a thread that was not joined ends the process.
    server.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body_text(*r), "v6");
    // The brackets of the literal are kept in the Host header.
    EXPECT_NE(got.find("\r\nhost: [::1]:" + port + "\r\n"), std::string::npos) << got;
}

// The script stores whatever arrives until the client closes. An empty record therefore proves
// that a connection was made but no byte of the request was sent.
TEST(Exchange, UnbuildableRequestClosesTheConnectionUnused) {
    LoopbackServer server([](int fd, std::string& got) {
        char buf[256];
        while (wait_readable(fd, kServerWaitMs)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    const HttpClient client(quick_config());
    // make_request expects the builder to accept this value and the target below, so the refusal
    // has to come from send.
    auto bad_value = client.send(make_request(ClientMethod::Get, server.url(), {{"X", "a\x01"}}));
    ASSERT_FALSE(bad_value);
    EXPECT_EQ(bad_value.error().message(), "protocol error: failed to parse header value");
    auto bad_target = client.send(make_request(ClientMethod::Get, server.url("/a<b")));
    ASSERT_FALSE(bad_target);
    EXPECT_EQ(bad_target.error().message(), "protocol error: invalid uri character");

    // Each record is stored only once the client has closed its connection, so waiting for two
    // records also waits for both closes.
    for (int i = 0; i < 200 && server.received().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "");
    EXPECT_EQ(seen[1], "");

    // With nothing listening the connect failure comes first.
    std::uint16_t port = 0;
    { Fd gone = listen_loopback(1, port); }
    // The target and the header value are both bad here, yet the connect error is expected, which
    // fixes the order: connect first, then build the request.
    auto unreachable = client.send(make_request(
        ClientMethod::Get, "http://127.0.0.1:" + std::to_string(port) + "/a<b", {{"X", "\x01"}}));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), ClientErrorKind::ConnectError);
}

// The coroutine keeps references to `socket` and `out`, so both have to outlive it; the test
// ensures this by running the context to its end. `out` stays empty if the exchange never
// finishes.
corvane::Task<void> exchange_into(corvane::asio::ip::tcp::socket& socket,
                                  std::optional<Result<http_client::RawResponse, ClientError>>& out) {
    auto r = co_await http_client::send_request_over_io(
        socket, "GET / HTTP/1.1\r\nhost: x\r\n\r\n", ClientDuration::max(), 2, false);
    out.emplace(std::move(r));
}

TEST(Exchange, ExchangeOverAConnectedSocket) {
    // send_request_over_io on a socket of the caller's own io_context.
    LoopbackServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
    corvane::asio::io_context ctx(1);
    corvane::asio::ip::tcp::socket socket(ctx);
    socket.connect({corvane::asio::ip::make_address("127.0.0.1"), server.port()});
    std::optional<Result<http_client::RawResponse, ClientError>> out;
    corvane::asio::co_spawn(ctx, exchange_into(socket, out), corvane::asio::detached);
    // Runs the coroutine on this thread and returns when no work is left, so `out` can be read
    // afterwards without a lock.
    ctx.run();
    // An exception inside the detached coroutine would be dropped and leave `out` empty, so
    // presence is tested before the result itself.
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->status, 200);
    EXPECT_EQ(std::string((*out)->body.begin(), (*out)->body.end()), "hi");
}

}  // namespace

namespace {

// Says yes once the server has the request, counting how often it was asked.
class InterruptOnceArrived final : public Interrupt {
public:
    // Keeps a reference to the flag, which has to outlive this object.
    explicit InterruptOnceArrived(std::atomic<bool>& arrived) : arrived_(arrived) {}
    bool requested() noexcept override {
        ++asked;
        return arrived_.load();
    }
    int asked = 0;

private:
    // Atomic because the server thread sets it while the client is asking.
    std::atomic<bool>& arrived_;
};

TEST(Exchange, InterruptAbandonsTheExchangeAndClosesTheConnection) {
    // The flag and the promise are declared before the server, whose script refers to them. They
    // are thus destroyed after the server has joined its thread.
    std::atomic<bool> arrived{false};
    std::promise<void> closed;
    LoopbackServer server([&](int fd, std::string& got) {
        got = read_request(fd);
        // Set only after the request has been read, so the interrupt arrives while the client is
        // waiting for an answer and not while it is connecting.
        arrived = true;
        drain_until_closed(fd);  // never answers; ends when the client closes
        // Reached when the drain returns. A promise can be set only once, so this script is good
        // for a single connection.
        closed.set_value();
    });
    ClientConfig config = quick_config();
    // 60 s puts the request deadline far away, so it cannot be what ends the exchange.
    config.request_timeout = ClientDuration::from_secs(60);
    InterruptOnceArrived interrupt(arrived);
    auto r = HttpClient(config).send(make_request(ClientMethod::Get, server.url()), &interrupt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(r.error().io_error().kind(), corvane::IoErrorKind::Interrupted);
    EXPECT_GE(interrupt.asked, 1);
    // The drain ends when the client has closed, long before its own bound.
    EXPECT_EQ(closed.get_future().wait_for(std::chrono::milliseconds(kServerWaitMs / 2)),
              std::future_status::ready);
}

}  // namespace
