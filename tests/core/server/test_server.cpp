// Started servers over loopback: start and stop, admission, accept errors, the
// connection task's deadlines and the shutdown paths.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "server/accept_errors.hpp"
#include "server_fixture.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using ops::EventKind;
using test::RawClient;

// Binds and listens on 127.0.0.1:port without address reuse; true when that worked,
// so nothing else listens there.
bool can_listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The && keeps listen from running after a failed bind, and the descriptor is closed whichever
    // way this goes. If socket() failed, bind on -1 fails too and the answer is false.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// A port nothing listens on right now (the kernel's choice for port 0).
int free_loopback_port() {
    // Closing the socket gives the port back, so the number is a snapshot: another process could
    // take it before the caller binds it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Stays -1 when bind or getsockname fails, which is why the caller asserts that the port is
    // above 0.
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Adds shortcuts for services, configurations and counters to the shared fixture. Tests needing
// nothing special use svc() and config(), which agree on a body limit of 1024 bytes.
class ServerTest : public test::ServerFixture {
protected:
    std::shared_ptr<test::TestService> svc(RequestBodyMode mode = RequestBodyMode::Buffer,
                                           std::uint64_t limit = 1024) {
        return std::make_shared<test::TestService>(mode, limit);
    }
    // The builder's own default body limit is 0, so the limit is raised here to let the tests send
    // request bodies.
    static RuntimeConfigBuilder config() {
        RuntimeConfigBuilder b;
        b.max_request_body_bytes(1024);
        return b;
    }
    // The counters are global to the process and keep what earlier tests added. Tests therefore
    // read a value first and compare against that value plus one, never against an absolute
    // number.
    std::uint64_t counter(ops::Counter c) { return ops::global_counters().load(c); }
    // config() with a shutdown grace of `ns` nanoseconds.
    static RuntimeConfigBuilder config_with_grace(std::uint64_t ns) {
        auto b = config();
        b.graceful_shutdown_timeout(static_files::config::Duration::from_nanos(ns));
        return b;
    }
    // Sends `GET target` on `c` and waits until `service` is inside its first call.
    static bool enter(RawClient& c, const test::TestService& service, std::string_view target) {
        // Counting to exactly 1 requires a service that has had no call yet, so each test passes a
        // fresh one. Waiting for the call matters because a finished send says nothing about
        // whether the server has read the request.
        return c.send(fmt::format("GET {} HTTP/1.1\r\nhost: a\r\n\r\n", target)) &&
               eventually([&] { return service.calls() == 1; });
    }
};

TEST_F(ServerTest, StartServeAndWait) {
    auto& h = start_kept(config(), svc());
    EXPECT_EQ(h.state(), LifecycleState::Running);
    EXPECT_NE(h.local_addr().port(), 0);
    // Two results are nested here: the outer one belongs to block_on, the inner one to ready()
    // itself. Both have to be checked, since a run that completes can still carry a ServerError.
    auto ready = rt_->block_on(h.ready());
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(ready->has_value());

    RawClient c(h.local_addr());
    ASSERT_TRUE(c.send("POST /x?y HTTP/1.1\r\nhost: a\r\ncontent-length: 3\r\n\r\nabc"));
    auto a = c.read_answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    // The test service echoes method, target, body length and body, so the 3 bytes "abc" give
    // "3:abc" and a request without a body ends in "0:".
    EXPECT_EQ(a->body, "POST /x?y 3:abc");
    // Keep-alive and pipelining: two requests in one write, answered in order.
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nhost: a\r\n\r\nGET /b HTTP/1.1\r\nhost: a\r\n\r\n"));
    auto first = c.read_answer();
    auto second = c.read_answer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "GET /a 0:");
    EXPECT_EQ(second->body, "GET /b 0:");
    c.close();

    // The handle kept by the fixture is taken out first because wait() consumes the handle it is
    // given. No separate shutdown() call is needed, as waiting on a running server also asks it to
    // stop.
    auto result = wait(take());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, ShutdownResult::Clean);
    const auto kinds = sink_->kinds();
    // Gives the index of a kind's first occurrence. A kind that was never recorded gives the
    // length of the list, so it fails wherever it stands on the left of a comparison.
    auto pos = [&](std::string_view k) {
        return std::find(kinds.begin(), kinds.end(), k) - kinds.begin();
    };
    EXPECT_LT(pos("root_initialized"), pos("listener_ready"));
    EXPECT_LT(pos("listener_ready"), pos("connection_accepted"));
    // When the handle asks for the stop, draining_started comes before shutdown_requested. After a
    // persistent accept error the two come the other way round, as
    // PersistentAcceptErrorShutsTheServerDown checks.
    EXPECT_LT(pos("draining_started"), pos("shutdown_requested"));
    EXPECT_LT(pos("shutdown_requested"), pos("shutdown_complete"));
    auto done = sink_->of_kind(EventKind::ShutdownComplete);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, "shutdown complete: Clean (aborted=0)");
    EXPECT_EQ(done[0].level, 1);
    EXPECT_EQ(sink_->count(EventKind::DrainingStarted), 1u);
}

TEST_F(ServerTest, StaticFilesWithoutAService) {
    // With a null service the server answers from the files under its root instead.
    auto& h = start_kept(config(), nullptr);
    RawClient c(h.local_addr());
    // Both requests go out in one write, so this also shows that the connection survives the first
    // answer and that the refused DELETE still gets a response of its own.
    ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\nhost: a\r\n\r\nDELETE / HTTP/1.1\r\nhost: a\r\n\r\n"));
    auto a = c.read_answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "<p>hello</p>\n");
    auto b = c.read_answer();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->status, 405);
}

TEST_F(ServerTest, WaitOnAStoppedServerRequestsNothingMore) {
    auto h = start(config(), svc());
    ASSERT_TRUE(h.has_value());
    h->shutdown();
    h->shutdown();  // harmless
    // The server must have stopped completely before wait() is called, otherwise this would test
    // the ordinary path in which wait() itself requests the shutdown.
    ASSERT_TRUE(eventually([&] { return h->state() == LifecycleState::Stopped; }));
    EXPECT_EQ(sink_->count(EventKind::DrainingStarted), 1u);
    auto result = wait(std::move(*h));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, ShutdownResult::Clean);
    // The same count as before the wait shows that wait() on a stopped server returns the stored
    // outcome and starts no second drain.
    EXPECT_EQ(sink_->count(EventKind::DrainingStarted), 1u);
    EXPECT_EQ(sink_->count(EventKind::ShutdownComplete), 1u);
}

TEST_F(ServerTest, ReadyAfterStopReportsTheState) {
    auto h = start(config(), svc());
    ASSERT_TRUE(h.has_value());
    h->shutdown();
    ASSERT_TRUE(eventually([&] { return h->state() == LifecycleState::Stopped; }));
    auto r = rt_->block_on(h->ready());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // Readiness is no longer reported once the server has stopped. The caller gets a configuration
    // error whose text ends in the state that was found.
    EXPECT_EQ(r->error().message(), "configuration error: unexpected state after ready: stopped");
}

TEST_F(ServerTest, DroppingTheHandleStopsTheServer) {
    // Declared outside the inner block so that it outlives the handle. The lifecycle is shared,
    // which lets the test watch the state after the handle is gone.
    std::shared_ptr<Lifecycle> lc;
    {
        auto h = start(config(), svc());
        ASSERT_TRUE(h.has_value());
        lc = h->lifecycle();
    }
    EXPECT_TRUE(eventually([&] { return lc->state() == LifecycleState::Stopped; }));
}

TEST_F(ServerTest, BindAndRootFailures) {
    auto& running = start_kept(config(), svc());
    // Asks for the exact address the first server is listening on, so the bind fails with
    // EADDRINUSE.
    auto clash = start(config(), svc(), running.local_addr());
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().kind(), ServerError::Kind::Bind);
    EXPECT_EQ(clash.error().message(), "failed to bind: Address already in use (os error 98)");

    // A root that cannot be pinned; the listener is closed again.
    std::filesystem::remove_all(root_);
    // The port is chosen beforehand because a failed start returns no handle to ask for it, and
    // the check at the end needs the number.
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    auto free_port = *http::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
    auto cfg = config().build();
    ServerBuilder b;
    b.runtime(*cfg).serve_config(serve_config()).bind(free_port);
    auto srv = b.build();
    ASSERT_TRUE(srv.has_value());
    // Taken before the start because the Server is moved into it; afterwards this pointer is the
    // way left to see the state.
    auto lc = srv->lifecycle();
    auto r = rt_->block_on(Server::start_with_service(std::move(*srv), svc()));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), ServerError::Kind::Config);
    EXPECT_EQ(r->error().message(),
              "configuration error: No such file or directory (os error 2)");
    EXPECT_NE(lc->state(), LifecycleState::Running);
    // can_listen_on sets no address reuse, so a listener left behind by the failed start would
    // make its bind fail.
    EXPECT_TRUE(can_listen_on(port)) << "the failed start left its listener open";
    EXPECT_EQ(sink_->count(EventKind::RootInitialized), 1u);  // only the first server's
}

TEST_F(ServerTest, BuilderNeedsAServeConfig) {
    auto r = ServerBuilder().build();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "configuration error: serve configuration required for static service");
    ServerBuilder b;
    // A runtime configuration does not stand in for the serve configuration: the build still
    // fails.
    b.runtime(*RuntimeConfigBuilder().build());
    EXPECT_FALSE(b.build().has_value());

    // Without a runtime configuration the ServeConfig's limits are checked.
    auto sc = static_files::config::ServeConfig::defaults();
    sc.limits.max_connections = 0;
    ServerBuilder bad;
    bad.serve_config(std::make_shared<const static_files::config::ServeConfig>(sc));
    EXPECT_EQ(bad.build().error().message(),
              "configuration error: max_connections must be > 0: got 0");
    // With valid limits and no runtime configuration, the build takes its settings from the
    // ServeConfig, bind address included. Building alone leaves the lifecycle in Created.
    ServerBuilder good;
    good.serve_config(std::make_shared<const static_files::config::ServeConfig>(static_files::config::ServeConfig::defaults()));
    auto built = good.build();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->runtime_config().bind.to_string(), "127.0.0.1:8000");
    EXPECT_EQ(built->lifecycle()->state(), LifecycleState::Created);
}

TEST_F(ServerTest, StartingTwiceIsRefused) {
    auto cfg = config().build();
    ServerBuilder b;
    b.runtime(*cfg).serve_config(serve_config()).bind(*http::SocketAddr::parse("127.0.0.1:0"));
    auto srv = b.build();
    ASSERT_TRUE(srv.has_value());
    // Advances the lifecycle by hand, so Server::start finds it already started and refuses, just
    // as it would on a real second start.
    ASSERT_TRUE(srv->lifecycle()->start().has_value());
    auto r = rt_->block_on(Server::start(std::move(*srv)));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), "server already started");
}

TEST_F(ServerTest, AdmissionLimitClosesWithoutAnswer) {
    auto b = config();
    // One permit is enough to show both sides of the limit: the first connection holds it, and the
    // second finds none left.
    b.max_connections(1);
    auto& h = start_kept(b, svc());
    const auto rejected = counter(ops::Counter::RejectedConnections);

    RawClient first(h.local_addr());
    ASSERT_TRUE(first.send("GET /a HTTP/1.1\r\nhost: a\r\n\r\n"));
    // The answer proves that the first connection holds the permit before the second one connects.
    // An idle keep-alive connection goes on holding it.
    ASSERT_TRUE(first.read_answer().has_value());  // admitted and idle now

    RawClient second(h.local_addr());
    ASSERT_TRUE(second.wait_closed());
    // The refused client sees a plain close with no bytes before it, not an HTTP error response.
    EXPECT_TRUE(second.buffer().empty());
    EXPECT_EQ(counter(ops::Counter::RejectedConnections), rejected + 1);
    auto accepted = sink_->of_kind(EventKind::ConnectionAccepted);
    auto refused = sink_->of_kind(EventKind::ConnectionRejected);
    // A connection gets its id and its accepted event before the permit is checked. The refused
    // one therefore appears in both lists under id 2.
    ASSERT_EQ(accepted.size(), 2u);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(accepted[0].connection_id, 1u);
    EXPECT_EQ(accepted[1].connection_id, 2u);
    EXPECT_EQ(refused[0].connection_id, 2u);
    EXPECT_EQ(refused[0].message, "connection rejected: admission limit");

    // Once the first connection has ended its permit is free again; ids go on.
    first.close();
    // Without this wait the third client could connect while the first still holds the permit, and
    // would be refused as well.
    ASSERT_TRUE(eventually([&] { return sink_->count(EventKind::KeepAliveClosed) == 1; }));
    RawClient third(h.local_addr());
    ASSERT_TRUE(third.send("GET /c HTTP/1.1\r\nhost: a\r\n\r\n"));
    auto a = third.read_answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "GET /c 0:");
    EXPECT_EQ(sink_->of_kind(EventKind::ConnectionAccepted).back().connection_id, 3u);
}

TEST_F(ServerTest, HeaderTimeoutClosesASilentConnection) {
    auto b = config();
    // 100,000,000 ns is 100 ms, short enough that a client which sends nothing is closed quickly.
    b.header_read_timeout(static_files::config::Duration::from_nanos(100'000'000));
    auto& h = start_kept(b, svc());
    RawClient silent(h.local_addr());
    ASSERT_TRUE(silent.wait_closed());
    ASSERT_TRUE(eventually([&] { return sink_->count(EventKind::ClientDisconnect) == 1; }));
    auto ev = sink_->of_kind(EventKind::ClientDisconnect);
    EXPECT_EQ(ev[0].level, 0);
    // rfind with position 0 tests for a prefix, so the wording after "connection error: " is left
    // open.
    EXPECT_EQ(ev[0].message.rfind("connection error: ", 0), 0u) << ev[0].message;
}

TEST_F(ServerTest, TotalDeadlineClosesAKeptConnection) {
    auto b = config();
    // The limit of 300 ms runs from the start of the connection and is not renewed by an exchange,
    // so the answered request does not save the connection.
    b.connection_total_timeout(static_files::config::Duration::from_nanos(300'000'000));
    auto& h = start_kept(b, svc());
    const auto before = counter(ops::Counter::ConnectionTotalTimeouts);
    RawClient c(h.local_addr());
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nhost: a\r\n\r\n"));
    ASSERT_TRUE(c.read_answer().has_value());
    ASSERT_TRUE(c.wait_closed());  // idle after its answer: closed at the deadline
    // Read straight after the close without polling, so the event has to be recorded before the
    // client sees its socket closed.
    auto ev = sink_->of_kind(EventKind::ConnectionTotalTimeout);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, 2);
    EXPECT_EQ(ev[0].message, "connection total timeout");
    EXPECT_EQ(ev[0].connection_id, 1u);
    EXPECT_EQ(counter(ops::Counter::ConnectionTotalTimeouts), before + 1);
    // A connection ended by the deadline is reported once, as a total timeout, and not as a
    // keep-alive close too.
    EXPECT_EQ(sink_->count(EventKind::KeepAliveClosed), 0u);
}

TEST_F(ServerTest, ExchangeInProgressAtTheDeadlineIsAnsweredFirst) {
    auto b = config();
    // The deadline passes at 100 ms while the call sleeps for 400 ms. The default grace of 10 s
    // leaves ample room for the answer to go out.
    b.connection_total_timeout(static_files::config::Duration::from_nanos(100'000'000));
    auto& h = start_kept(b, svc());
    RawClient c(h.local_addr());
    ASSERT_TRUE(c.send("GET /sleep/400 HTTP/1.1\r\nhost: a\r\n\r\n"));
    auto a = c.read_answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "slept");
    // The header tells the client not to send another request on a connection that is about to
    // close.
    EXPECT_EQ(*a->header("connection"), "close");
    EXPECT_TRUE(c.wait_closed());
}

// A peer that stops reading its answer cannot keep its permit past the deadline plus
// the grace window.
TEST_F(ServerTest, StalledReaderLosesItsConnection) {
    auto b = config();
    // With a single permit, a later client can be served only after the stalled connection has
    // given its own back. Deadline and grace are 200 ms each, so that is due after about 400 ms.
    b.max_connections(1)
        .connection_total_timeout(static_files::config::Duration::from_nanos(200'000'000))
        .graceful_shutdown_timeout(static_files::config::Duration::from_nanos(200'000'000));
    auto& h = start_kept(b, svc());
    RawClient stalled(h.local_addr());
    // A small receive buffer and an answer of 67108864 bytes (64 MiB) that the client never reads
    // make the server's writes stall, as the data cannot fit in the socket buffers.
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.send("GET /big/67108864 HTTP/1.1\r\nhost: a\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return sink_->count(EventKind::ConnectionTotalTimeout) == 1; }));

    bool served = false;
    // While the permit is held, each new client is closed without an answer, so the test retries
    // up to 200 times with pauses of 20 ms. A 200 response proves that the permit came back.
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        RawClient next(h.local_addr());
        if (next.send("GET /n HTTP/1.1\r\nhost: a\r\n\r\n")) {
            auto a = next.read_answer(1s);
            served = a && a->status == 200;
        }
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

// Nor can a call that never answers: after the deadline plus the grace window the cut
// reaches the call in progress, and the connection's permit goes back.
TEST_F(ServerTest, CallThatNeverAnswersIsCutAfterTheGraceWindow) {
    auto b = config();
    b.max_connections(1)
        .connection_total_timeout(static_files::config::Duration::from_nanos(100'000'000))
        .graceful_shutdown_timeout(static_files::config::Duration::from_nanos(100'000'000));
    auto service = svc();
    auto& h = start_kept(b, service);
    RawClient c(h.local_addr());
    // The call must really be running here; otherwise the close below could come from an
    // unfinished request rather than from cutting the call.
    ASSERT_TRUE(enter(c, *service, "/hang"));
    EXPECT_TRUE(c.wait_closed());
    // Nothing was sent, so the client sees neither a partial answer nor an error response.
    EXPECT_TRUE(c.buffer().empty());
    // The close alone would not show that the service's call ended, so its cancellation is checked
    // separately.
    EXPECT_TRUE(eventually([&] { return service->cancelled() == 1; }));
    RawClient next(h.local_addr());
    ASSERT_TRUE(next.send("GET /n HTTP/1.1\r\nhost: a\r\n\r\n"));
    auto a = next.read_answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
}

TEST_F(ServerTest, GracefulShutdownDeliversTheResponseInFlight) {
    auto service = svc();
    auto& h = start_kept(config(), service);
    RawClient c(h.local_addr());
    ASSERT_TRUE(enter(c, *service, "/sleep/300"));
    // The handle is held locally so that the test can request the shutdown, read the answer and
    // wait afterwards, as separate steps.
    auto handle = take();
    handle.shutdown();
    auto a = c.read_answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "slept");
    EXPECT_EQ(*a->header("connection"), "close");
    auto result = wait(std::move(handle));
    ASSERT_TRUE(result.has_value());
    // The remaining sleep of at most 300 ms fits within the default grace of 10 s, so nothing is
    // aborted and the result is Clean.
    EXPECT_EQ(*result, ShutdownResult::Clean);
}

TEST_F(ServerTest, GraceDeadlineAbortsWhatIsLeft) {
    // The hanging call cannot finish by itself, so the 200 ms grace is certain to run out and the
    // test stays short.
    auto b = config_with_grace(200'000'000);
    auto service = svc();
    auto& h = start_kept(b, service);
    RawClient c(h.local_addr());
    ASSERT_TRUE(enter(c, *service, "/hang"));
    const auto timed_out = counter(ops::Counter::TimedOutShutdowns);
    // This wait requests the shutdown and returns after the grace deadline, with the server task's
    // own verdict.
    auto result = wait(take());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, ShutdownResult::Timeout);
    EXPECT_EQ(counter(ops::Counter::TimedOutShutdowns), timed_out + 1);
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(c.buffer().empty());
    auto forced = sink_->of_kind(EventKind::ForcedShutdownStarted);
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0].message, "grace deadline exceeded, aborting remaining tasks");
    EXPECT_EQ(sink_->of_kind(EventKind::ShutdownComplete)[0].message,
              "shutdown complete: Timeout (aborted=1)");
    // Polled, so the test does not depend on the call having been torn down by the time wait()
    // returned.
    EXPECT_TRUE(eventually([&] { return service->cancelled() == 1; }));
}

// On shutdown a busy connection is ended by the server task's grace deadline and
// reported as aborted, even when the connection saw the signal well before the
// server task began its drain.
TEST_F(ServerTest, ShutdownLeavesBusyConnectionsToTheGraceDeadline) {
    auto b = config_with_grace(200'000'000);
    auto service = svc();
    auto& h = start_kept(b, service);
    RawClient c(h.local_addr());
    ASSERT_TRUE(enter(c, *service, "/hang"));
    // The sink holds up the server task for 500 ms, longer than the grace of 200 ms. A connection
    // timing its own grace from the signal would be gone before the drain began, and the final
    // message would say aborted=0 instead of aborted=1.
    sink_->delay(EventKind::ShutdownRequested, 500ms);  // the server task starts late
    auto result = wait(take());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, ShutdownResult::Timeout);
    EXPECT_EQ(sink_->of_kind(EventKind::ShutdownComplete).at(0).message,
              "shutdown complete: Timeout (aborted=1)");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(c.buffer().empty());
}

TEST_F(ServerTest, ForceShutdownResults) {
    // A busy connection and no grace: Forced at once; the server drains by itself.
    auto b = config_with_grace(300'000'000);
    auto busy = svc();
    auto h = start(b, busy);
    ASSERT_TRUE(h.has_value());
    // force() consumes the handle, so the lifecycle is kept to follow the drain that goes on after
    // force() has returned.
    auto lc = h->lifecycle();
    RawClient c(h->local_addr());
    ASSERT_TRUE(enter(c, *busy, "/hang"));
    // With no time to wait, force() gives up at once and returns Forced. The server task still
    // applies its own 300 ms grace, which is why its completion event reads Timeout with one
    // aborted connection.
    auto forced = force(std::move(*h), runtime::Duration::zero());
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(*forced, ShutdownResult::Forced);
    // The completion event may not exist yet when force() returns, so the test waits for Stopped
    // before reading it.
    EXPECT_TRUE(eventually([&] { return lc->state() == LifecycleState::Stopped; }));
    EXPECT_EQ(sink_->of_kind(EventKind::ShutdownComplete).at(0).message,
              "shutdown complete: Timeout (aborted=1)");

    // Connections that finish within the grace: the server task's own result.
    sink_->clear();
    auto quick = svc();
    auto h2 = start(config(), quick);
    ASSERT_TRUE(h2.has_value());
    RawClient d(h2->local_addr());
    ASSERT_TRUE(enter(d, *quick, "/sleep/100"));
    // The call needs 100 ms of the 10 s allowed, so the server finishes first and force() passes
    // on its result, Clean, instead of Forced.
    auto clean = force(std::move(*h2), 10s);
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(*clean, ShutdownResult::Clean);
    // The answer was sent before the server stopped, so the client can still read it from its
    // socket afterwards.
    auto a = d.read_answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "slept");
}

TEST_F(ServerTest, ShutdownRightAfterStartIsSeen) {
    // Whether the request arrives before or after the server task begins to watch for it depends
    // on scheduling. Twenty rounds give both orders a chance to occur.
    for (int i = 0; i < 20; ++i) {
        // Cleared each round so that at(0) below reads this round's completion event and not an
        // older one.
        sink_->clear();
        auto h = start(config(), svc());
        ASSERT_TRUE(h.has_value());
        h->shutdown();
        auto r = wait(std::move(*h));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, ShutdownResult::Clean);
        EXPECT_EQ(sink_->of_kind(EventKind::ShutdownComplete).at(0).message,
                  "shutdown complete: Clean (aborted=0)");
    }
}

// A runtime disposed of under a busy server drops its tasks; the lifecycle still ends
// stopped, so a waiter on it is released, and the handle drops harmlessly afterwards.
TEST_F(ServerTest, DisposedRuntimeLeavesTheLifecycleStopped) {
    auto busy = svc();
    auto h = start(config(), busy);
    ASSERT_TRUE(h.has_value());
    RawClient c(h->local_addr());
    ASSERT_TRUE(enter(c, *busy, "/hang"));
    rt_->dispose();
    // Checked without polling: the lifecycle has to be Stopped by the time dispose() returns,
    // because no task is left to change it later.
    EXPECT_EQ(h->state(), LifecycleState::Stopped);
    EXPECT_TRUE(c.wait_closed());
    // Dropping the tasks also destroys the suspended call, which the service counts as one
    // cancellation.
    EXPECT_EQ(busy->cancelled(), 1u);
}

// A steady stream of connections does not hold off a requested shutdown.
TEST_F(ServerTest, BusyListenerStillShutsDown) {
    auto h = start(config(), svc());
    ASSERT_TRUE(h.has_value());
    // Read before the handle is moved into wait(), because the thread goes on connecting while the
    // shutdown runs.
    const auto addr = h->local_addr();
    std::atomic<bool> stop{false};
    std::thread hammer([&] {
        while (!stop.load()) RawClient c(addr);
    });
    // Gives the thread time to get a stream of connections going, so the shutdown request meets a
    // busy accept loop.
    std::this_thread::sleep_for(100ms);
    auto r = wait(std::move(*h));
    // The thread is stopped and joined before the first assertion on the result. A failing ASSERT
    // returns from the test, and destroying a thread that is still joinable terminates the
    // process.
    stop = true;
    hammer.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, ShutdownResult::Clean);
}

// A listener that stops listening (shut down under the server) fails every accept
// with EINVAL: the loop ends and the server drains as if asked to stop.
TEST_F(ServerTest, PersistentAcceptErrorShutsTheServerDown) {
    auto& h = start_kept(config(), svc());
    const std::uint16_t port = h.local_addr().port();
    int listener = -1;
    // The handle does not expose the listening descriptor, so the process's own descriptors are
    // searched, skipping the three standard streams. Accepted connections share the listener's
    // local port; SO_ACCEPTCONN tells the listening socket apart from them.
    for (int fd = 3; fd < 4096 && listener < 0; ++fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
            sa.sin_family == AF_INET && ntohs(sa.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening)
            listener = fd;
    }
    ASSERT_GE(listener, 0);
    // On Linux, shutting down a listening socket makes accept fail with EINVAL while the
    // descriptor stays open, so the error persists on each retry.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);

    // No shutdown was requested through the handle, so reaching Stopped shows that the accept
    // loop's failure alone started the drain.
    ASSERT_TRUE(eventually([&] { return h.state() == LifecycleState::Stopped; }));
    auto persistent = sink_->of_kind(EventKind::ListenerPersistentError);
    ASSERT_EQ(persistent.size(), 1u);
    EXPECT_EQ(persistent[0].level, 3);
    EXPECT_EQ(persistent[0].message, "accept error: Invalid argument (os error 22)");
    EXPECT_EQ(persistent[0].fields,
              (std::vector<ops::Field>{ops::Field::text("error_kind", "InvalidInput")}));
    const auto kinds = sink_->kinds();
    auto pos = [&](std::string_view k) {
        return std::find(kinds.begin(), kinds.end(), k) - kinds.begin();
    };
    // The order shows the cause: the accept error comes first, then the shutdown request it
    // triggers, and the drain after that.
    EXPECT_LT(pos("listener_persistent_error"), pos("shutdown_requested"));
    EXPECT_LT(pos("shutdown_requested"), pos("draining_started"));
    EXPECT_LT(pos("draining_started"), pos("shutdown_complete"));
    auto result = wait(take());
    ASSERT_TRUE(result.has_value());
    // A stop caused by an accept error still counts as Clean when no connection had to be aborted.
    EXPECT_EQ(*result, ShutdownResult::Clean);
}

// ----- accept errors ---------------------------------------------------------------

class AcceptErrors : public test::WithRecordingSink {};

TEST_F(AcceptErrors, Classification) {
    using C = AcceptErrorClass;
    struct Case {
        int code;
        C cls;
        std::uint8_t level;
        const char* kind;
    };
    // The class comes from the error code, not from the kind name: EPROTO, EMFILE and EBADF are
    // all "Uncategorized" yet fall into three different classes. Within Transient, the level
    // separates errors such as a peer's reset (0) from those worth a warning (2).
    const Case cases[] = {
        {ECONNRESET, C::Transient, 0, "ConnectionReset"},
        {ECONNABORTED, C::Transient, 0, "ConnectionAborted"},
        {ECONNREFUSED, C::Transient, 0, "ConnectionRefused"},
        {EPIPE, C::Transient, 0, "BrokenPipe"},
        {EINTR, C::Transient, 0, "Interrupted"},
        {EAGAIN, C::Transient, 2, "WouldBlock"},
        {ETIMEDOUT, C::Transient, 2, "TimedOut"},
        // Errors of one pending connection that Linux says to retry after.
        {ENETDOWN, C::Transient, 2, "NetworkDown"},
        {EPROTO, C::Transient, 2, "Uncategorized"},
        {ENOPROTOOPT, C::Transient, 2, "Uncategorized"},
        {EHOSTDOWN, C::Transient, 2, "Uncategorized"},
        {ENONET, C::Transient, 2, "Uncategorized"},
        {EHOSTUNREACH, C::Transient, 2, "HostUnreachable"},
        {EOPNOTSUPP, C::Transient, 2, "Unsupported"},
        {ENETUNREACH, C::Transient, 2, "NetworkUnreachable"},
        {EPERM, C::Transient, 2, "PermissionDenied"},
        {EMFILE, C::ResourceExhaustion, 3, "Uncategorized"},
        {ENFILE, C::ResourceExhaustion, 3, "Uncategorized"},
        {ENOBUFS, C::ResourceExhaustion, 3, "Uncategorized"},
        {ENOMEM, C::ResourceExhaustion, 3, "OutOfMemory"},
        {EBADF, C::Persistent, 3, "Uncategorized"},
        {ENOTSOCK, C::Persistent, 3, "Uncategorized"},
        {EINVAL, C::Persistent, 3, "InvalidInput"},
        {ECANCELED, C::Persistent, 3, "Uncategorized"},
    };
    for (const auto& c : cases) {
        auto info = classify_accept_error_kind(IoError::from_errno(c.code));
        EXPECT_EQ(info.cls, c.cls) << c.code;
        EXPECT_EQ(info.level, c.level) << c.code;
        EXPECT_EQ(info.kind_name, c.kind) << c.code;
    }
    // Without a code, only a text naming descriptor exhaustion is retried.
    EXPECT_EQ(classify_accept_error_kind(IoError::custom(IoErrorKind::Other, "EMFILE hit")).cls,
              C::ResourceExhaustion);
    // The search in the text is case-sensitive, so lower-case "emfile" is not recognised and falls
    // to Persistent, which ends the accept loop.
    EXPECT_EQ(classify_accept_error_kind(IoError::custom(IoErrorKind::Other, "emfile")).cls,
              C::Persistent);
}

TEST_F(AcceptErrors, ReportsFirstAndEveryTenthWithGrowingPauses) {
    // Holds the length of the current run and the next pause between calls, so the same object has
    // to be passed for successive errors.
    AcceptBackoff st;
    const auto errors_before = ops::global_counters().load(ops::Counter::AcceptErrors);
    std::vector<long> pauses;
    for (int i = 0; i < 3; ++i) {
        auto d = note_accept_error(IoError::from_errno(ECONNRESET), st);
        EXPECT_FALSE(d.end_loop);
        pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d.pause).count());
    }
    // The pause doubles with each error of the run, from 1 ms to 2 ms to 4 ms.
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4}));
    auto ev = sink_->events();
    // Three errors leave one event: the first of a run is reported, and the next two are silent
    // until the tenth is reached.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, EventKind::ListenerTransientError);
    EXPECT_EQ(ev[0].level, 0);
    EXPECT_EQ(ev[0].message, "accept error: Connection reset by peer (os error 104)");
    EXPECT_EQ(ev[0].fields, (std::vector<ops::Field>{ops::Field::text("error_kind", "ConnectionReset")}));
    EXPECT_FALSE(ev[0].connection_id.has_value());
    // The counter rises for each error, including those that leave no event, so it shows the true
    // number where the log does not.
    EXPECT_EQ(ops::global_counters().load(ops::Counter::AcceptErrors), errors_before + 3);

    // A success resets the pause and the run.
    st.reset();
    sink_->clear();
    pauses.clear();
    for (int i = 0; i < 10; ++i) {
        auto d = note_accept_error(IoError::from_errno(EAGAIN), st);
        pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d.pause).count());
    }
    // After 8 ms the pause goes straight to its ceiling of 50 ms instead of doubling to 16, and it
    // stays there for the rest of the run.
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 50, 50, 50, 50, 50, 50}));
    ev = sink_->events();
    // Ten errors give two events, for the first and the tenth. The tenth carries the length of the
    // run in its message.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].level, 2);
    EXPECT_EQ(ev[1].message, "accept error (10 consecutive): Resource temporarily unavailable (os error 11)");

    // Another class starts a new run; the pause goes on growing.
    sink_->clear();
    // EMFILE is of another class than the EAGAIN run before it, so it counts as a first error and
    // is reported at once. The pause is not reset by the change of class and remains at 50 ms;
    // that takes a successful accept, which calls reset().
    auto d = note_accept_error(IoError::from_errno(EMFILE), st);
    EXPECT_FALSE(d.end_loop);
    EXPECT_EQ(d.pause, std::chrono::milliseconds(50));
    ev = sink_->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, EventKind::ResourceExhaustion);
    EXPECT_EQ(ev[0].level, 3);
    EXPECT_EQ(ev[0].fields, (std::vector<ops::Field>{ops::Field::text("error_kind", "Uncategorized")}));

    sink_->clear();
    // A persistent error tells the caller to leave the accept loop on its first occurrence, while
    // transient and exhaustion errors ask for a pause and another try.
    EXPECT_TRUE(note_accept_error(IoError::from_errno(EBADF), st).end_loop);
    EXPECT_EQ(sink_->events().at(0).kind, EventKind::ListenerPersistentError);
}

}  // namespace
}  // namespace corvane::server
