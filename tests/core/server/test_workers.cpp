// A server on a runtime of several workers: connections are spread over the workers,
// and the admission limit, graceful and forced shutdown hold across all of them.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "server_fixture.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using ops::EventKind;
using test::RawClient;

// Connection counts in these tests derive from this. It must stay at least 2: with 1, the
// admission test would open no clients and then call front() on an empty vector.
constexpr std::size_t kWorkers = 4;

class WorkersTest : public test::ServerFixture {
protected:
    void SetUp() override {
        // Assigned ahead of the base SetUp, so the count is already in place when the fixture sets
        // itself up.
        workers_ = kWorkers;
        test::ServerFixture::SetUp();
    }

    // A server whose answers name the worker that served them ("worker N").
    ServerHandle start_recording(RuntimeConfigBuilder b) {
        auto cfg = b.build();
        EXPECT_TRUE(cfg.has_value());
        ServerBuilder builder;
        builder.runtime(std::move(*cfg)).serve_config(serve_config()).bind(
            *http::SocketAddr::parse("127.0.0.1:0"));
        auto srv = builder.build();
        EXPECT_TRUE(srv.has_value());
        StaticService answer = [](const engine::RequestHead&,
                                  const static_files::config::ServeState&) {
            http::wire::Response r;
            // Looked up while the request is being answered, so the body names the worker that ran
            // this call. Having no runtime handle and having no worker index both give "not a
            // worker".
            const auto rt = runtime::RuntimeHandle::current();
            const auto w = rt ? rt->current_worker() : std::nullopt;
            const std::string body = w ? "worker " + std::to_string(*w) : "not a worker";
            r.append("content-length", std::to_string(body.size()));
            r.body = Bytes::from_string(body);
            return r;
        };
        // Two results are nested here: the outer one from block_on, the inner one from
        // start_static. Both must hold a value before the handle is moved out.
        auto h = rt_->block_on(Server::start_static(std::move(*srv), std::move(answer)));
        EXPECT_TRUE(h.has_value() && h->has_value());
        return std::move(**h);
    }

    // Opens `n` connections that each made one request and stay open; returns the
    // workers that answered.
    std::set<std::string> open_idle(const ServerHandle& h, std::vector<RawClient>& out,
                                    std::size_t n) {
        std::set<std::string> workers;
        for (std::size_t i = 0; i < n; ++i) {
            // The client goes into the caller's vector, which keeps its connection open after this
            // function returns. The set keeps distinct bodies only, so its size counts workers,
            // not answers.
            out.emplace_back(h.local_addr());
            EXPECT_TRUE(out.back().send("GET / HTTP/1.1\r\nhost: a\r\n\r\n"));
            auto a = out.back().read_answer();
            EXPECT_TRUE(a.has_value());
            if (a) workers.insert(a->body);
        }
        return workers;
    }
};

TEST_F(WorkersTest, ConnectionsAreSpreadOverEveryWorker) {
    ServerHandle h = start_recording(RuntimeConfigBuilder{});
    std::vector<RawClient> clients;
    const auto workers = open_idle(h, clients, 2 * kWorkers);
    // In turn: two connections per worker, each answered on the worker it was given.
    EXPECT_EQ(workers.size(), kWorkers);
    // Without this check the fallback text could pass as one of the four expected names.
    EXPECT_EQ(workers.count("not a worker"), 0u);
    // A connection stays on its worker for every request.
    for (auto& c : clients) {
        // Both requests go out in one send, so the second is already on its way before the first
        // answer is read.
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nhost: a\r\n\r\nGET / HTTP/1.1\r\nhost: a\r\n\r\n"));
        auto a = c.read_answer();
        auto b = c.read_answer();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->body, b->body);
    }
    auto r = wait(std::move(h));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, ShutdownResult::Clean);
}

TEST_F(WorkersTest, ShutdownClosesTheConnectionsOfEveryWorker) {
    // The counter is process-wide, so the end of the test compares with this earlier value instead
    // of zero.
    const auto active = ops::global_counters().load(ops::Counter::ActiveConnections);
    ServerHandle h = start_recording(RuntimeConfigBuilder{});
    // Taken before the handle is moved into wait, because the state is still queried afterwards.
    auto lc = h.lifecycle();
    std::vector<RawClient> clients;
    ASSERT_EQ(open_idle(h, clients, 3 * kWorkers).size(), kWorkers);

    auto r = wait(std::move(h));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, ShutdownResult::Clean);
    EXPECT_EQ(lc->state(), LifecycleState::Stopped);
    for (auto& c : clients) EXPECT_TRUE(c.wait_closed());
    // Every connection task ended and gave its permit back.
    EXPECT_EQ(ops::global_counters().load(ops::Counter::ActiveConnections), active);
    EXPECT_EQ(sink_->of_kind(EventKind::ShutdownComplete).at(0).message,
              "shutdown complete: Clean (aborted=0)");
}

TEST_F(WorkersTest, AdmissionLimitCountsTheConnectionsOfAllWorkers) {
    RuntimeConfigBuilder b;
    b.max_connections(kWorkers - 1);
    ServerHandle h = start_recording(b);
    std::vector<RawClient> clients;
    // Three clients on three different workers use up the limit of 3 with one connection each. A
    // limit kept per worker would still have room for the fourth.
    EXPECT_EQ(open_idle(h, clients, kWorkers - 1).size(), kWorkers - 1);

    // The next one would be the last worker's: refused like any other.
    RawClient over(h.local_addr());
    // Refusal means the connection is closed without a single byte of answer.
    ASSERT_TRUE(over.wait_closed());
    EXPECT_TRUE(over.buffer().empty());
    EXPECT_EQ(sink_->count(EventKind::ConnectionRejected), 1u);

    clients.front().close();
    // The server notices the client's close in its own time. Connecting before this event could
    // find the old connection still counted and be refused.
    ASSERT_TRUE(eventually([&] { return sink_->count(EventKind::KeepAliveClosed) == 1; }));
    RawClient again(h.local_addr());
    ASSERT_TRUE(again.send("GET / HTTP/1.1\r\nhost: a\r\n\r\n"));
    EXPECT_TRUE(again.read_answer().has_value());
    (void)wait(std::move(h));
}

TEST_F(WorkersTest, ForcedShutdownAbortsBusyConnectionsOnEveryWorker) {
    auto busy = std::make_shared<test::TestService>(RequestBodyMode::Buffer, 1024);
    RuntimeConfigBuilder b;
    b.graceful_shutdown_timeout(static_files::config::Duration::from_nanos(300'000'000));
    auto h = start(b, busy);
    ASSERT_TRUE(h.has_value());
    auto lc = h->lifecycle();
    std::vector<RawClient> clients;
    for (std::size_t i = 0; i < kWorkers; ++i) {
        clients.emplace_back(h->local_addr());
        ASSERT_TRUE(clients.back().send("GET /hang HTTP/1.1\r\nhost: a\r\n\r\n"));
    }
    // A sent request is not yet a running one. Waiting for all four calls makes the aborted count
    // below exactly 4 and not a matter of timing.
    ASSERT_TRUE(eventually([&] { return busy->calls() == kWorkers; }));
    auto forced = force(std::move(*h), runtime::Duration::zero());
    ASSERT_TRUE(forced.has_value());
    // The two reports differ: the handle yields Forced, while the logged event says Timeout along
    // with the number of aborted connections.
    EXPECT_EQ(*forced, ShutdownResult::Forced);
    // Polled, so the test does not depend on Stopped being reached by the moment force returns.
    EXPECT_TRUE(eventually([&] { return lc->state() == LifecycleState::Stopped; }));
    for (auto& c : clients) EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(eventually([&] { return sink_->count(EventKind::ShutdownComplete) == 1; }));
    EXPECT_EQ(sink_->of_kind(EventKind::ShutdownComplete).at(0).message,
              fmt::format("shutdown complete: Timeout (aborted={})", kWorkers));
}

}  // namespace
}  // namespace corvane::server
