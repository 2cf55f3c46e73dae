/*
 * Checks the server's state machine without a server: which operations move it, which are refused
 * and with what message, and which succeed without effect. The tests bring a Lifecycle into a
 * state with advance, or store a raw value for the failed state, then apply an operation and
 * compare state, answer and recorded events. The waiting side, wait_ready and the terminal
 * subscriptions, runs in coroutines on a short-lived io_context, where flags set by the coroutine
 * show whether a wait returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "recording_sink.hpp"
#include "runtime/asio.hpp"
#include "server/lifecycle.hpp"

namespace corvane::server {
namespace {

using S = LifecycleState;

class LifecycleTest : public test::WithRecordingSink {
protected:
    // Drives `lc` from created to `target` along the one line of states.
    void advance(Lifecycle& lc, S target) {
        // Relies on the enumerators being declared in the order of the states. Each step is taken
        // when the target is at or past it: Draining runs start, mark_running and drain, while
        // Created runs nothing. lc must be fresh, since start is refused once it has been called.
        if (target >= S::Starting) {
            ASSERT_TRUE(lc.start().has_value());
        }
        if (target >= S::Running) {
            ASSERT_TRUE(lc.mark_running().has_value());
        }
        if (target >= S::Draining) {
            ASSERT_TRUE(lc.drain().has_value());
        }
        if (target >= S::Stopped) {
            ASSERT_TRUE(lc.mark_stopped().has_value());
        }
    }
};

TEST_F(LifecycleTest, Names) {
    EXPECT_EQ(fmt::format("{} {} {} {} {} {}", S::Created, S::Starting, S::Running, S::Draining,
                          S::Stopped, S::Failed),
              "created starting running draining stopped failed");
    Lifecycle lc;
    // A raw value that stands for no named state reads back as failed.
    lc.store_for_test(200);
    EXPECT_EQ(lc.state(), S::Failed);
}

// Every operation from every state: the resulting state and the answer.
TEST_F(LifecycleTest, TransitionTable) {
    enum class Op { Start, MarkRunning, Drain, MarkStopped };
    struct Case {
        S from;
        Op op;
        S to;
        const char* error;  // nullptr: success
    };
    // In the rows with an error the state stays as it was. Drain moves the state only from
    // running; from created, starting, stopped and failed it succeeds without effect, as does a
    // stop once stopped or failed. A second start has its own message while starting or running,
    // and a configuration error in later states.
    const Case cases[] = {
        {S::Created, Op::Start, S::Starting, nullptr},
        {S::Starting, Op::Start, S::Starting, "server already started"},
        {S::Running, Op::Start, S::Running, "server already started"},
        {S::Draining, Op::Start, S::Draining, "configuration error: cannot start: server is in draining state"},
        {S::Stopped, Op::Start, S::Stopped, "configuration error: cannot start: server is in stopped state"},
        {S::Failed, Op::Start, S::Failed, "configuration error: cannot start: server is in failed state"},

        {S::Starting, Op::MarkRunning, S::Running, nullptr},
        {S::Created, Op::MarkRunning, S::Created, "configuration error: cannot mark running: server is in created state"},
        {S::Running, Op::MarkRunning, S::Running, "configuration error: cannot mark running: server is in running state"},
        {S::Stopped, Op::MarkRunning, S::Stopped, "configuration error: cannot mark running: server is in stopped state"},

        {S::Running, Op::Drain, S::Draining, nullptr},
        {S::Draining, Op::Drain, S::Draining, "configuration error: cannot drain: server is in draining state"},
        {S::Created, Op::Drain, S::Created, nullptr},
        {S::Starting, Op::Drain, S::Starting, nullptr},
        {S::Stopped, Op::Drain, S::Stopped, nullptr},
        {S::Failed, Op::Drain, S::Failed, nullptr},

        {S::Draining, Op::MarkStopped, S::Stopped, nullptr},
        {S::Created, Op::MarkStopped, S::Created, "configuration error: cannot stop: server is in created state"},
        {S::Starting, Op::MarkStopped, S::Starting, "configuration error: cannot stop: server is in starting state"},
        {S::Running, Op::MarkStopped, S::Running, "configuration error: cannot stop: server is in running state"},
        {S::Stopped, Op::MarkStopped, S::Stopped, nullptr},
        {S::Failed, Op::MarkStopped, S::Failed, nullptr},
    };
    for (const auto& c : cases) {
        Lifecycle lc;
        if (c.from == S::Failed) {
            // No operation in the table enters the failed state, so it is stored directly.
            lc.store_for_test(5);
        } else {
            advance(lc, c.from);
        }
        Result<void, ServerError> r;
        switch (c.op) {
            case Op::Start: r = lc.start(); break;
            case Op::MarkRunning: r = lc.mark_running(); break;
            case Op::Drain: r = lc.drain(); break;
            case Op::MarkStopped: r = lc.mark_stopped(); break;
        }
        // The operation appears as its position in Op, so "created op 1" means mark_running on a
        // created lifecycle.
        const std::string what =
            fmt::format("{} op {}", c.from, static_cast<int>(c.op));
        EXPECT_EQ(lc.state(), c.to) << what;
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << what;
            EXPECT_EQ(r.error().message(), c.error) << what;
        } else {
            EXPECT_TRUE(r.has_value()) << what;
        }
    }
}

TEST_F(LifecycleTest, OnlyTheFirstDrainFromRunningEmits) {
    Lifecycle fresh;
    // Succeeds, but nothing was running, so no event may be recorded.
    EXPECT_TRUE(fresh.drain().has_value());
    EXPECT_EQ(sink_->count(ops::EventKind::DrainingStarted), 0u);

    Lifecycle lc;
    advance(lc, S::Running);
    EXPECT_TRUE(lc.drain().has_value());
    // The second drain is refused, and the count of one below shows that it did not emit either.
    EXPECT_FALSE(lc.drain().has_value());
    auto events = sink_->of_kind(ops::EventKind::DrainingStarted);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, 1);
    EXPECT_EQ(events[0].message, "draining in-flight connections");
    EXPECT_FALSE(events[0].connection_id.has_value());
    EXPECT_TRUE(events[0].fields.empty());
}

// Runs `body` on a fresh io_context until it and everything it started are done.
template <class F>
void run_on_context(F body) {
    // run_for returns as soon as no work is left, or after ten seconds, so a wait that never ends
    // fails the expectations instead of hanging the test. The coroutine reads its captures through
    // body, which as a parameter outlives the context.
    asio::io_context ioc;
    asio::co_spawn(ioc, body(), asio::detached);
    ioc.run_for(std::chrono::seconds(10));
}

TEST_F(LifecycleTest, TerminalReachesOnlyEarlierSubscribers) {
    Lifecycle lc;
    advance(lc, S::Draining);
    auto before = lc.subscribe_terminal();
    // A refused stop fires nothing.
    Lifecycle running;
    advance(running, S::Running);
    auto on_running = running.subscribe_terminal();
    EXPECT_FALSE(running.mark_stopped().has_value());

    // The stop happens before anyone is receiving, so the earlier subscription has to hold the
    // message until recv is called below.
    ASSERT_TRUE(lc.mark_stopped().has_value());
    auto after = lc.subscribe_terminal();

    std::optional<runtime::BroadcastEvent> got_before;
    bool after_pending = false, running_pending = false;
    run_on_context([&]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        got_before = co_await before.recv();
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        // The operator finishes with whichever side is first and cancels the other. Index 1 is the
        // timer, so it means that no message came within 50 ms.
        auto first = (after.recv() || t.async_wait(asio::use_awaitable));
        auto r1 = co_await std::move(first);
        after_pending = r1.index() == 1;
        t.expires_after(std::chrono::milliseconds(50));
        auto second = (on_running.recv() || t.async_wait(asio::use_awaitable));
        auto r2 = co_await std::move(second);
        running_pending = r2.index() == 1;
    });
    // got_before stays empty if recv never returned, and that fails here too.
    EXPECT_EQ(got_before, runtime::BroadcastEvent::Message);
    EXPECT_TRUE(after_pending);
    EXPECT_TRUE(running_pending);
}

TEST_F(LifecycleTest, WaitReadyBeforeAndAfterMarkRunning) {
    // After: returns at once.
    Lifecycle done;
    advance(done, S::Running);
    bool returned = false;
    run_on_context([&]() -> Task<void> {
        co_await done.wait_ready();
        returned = true;
    });
    EXPECT_TRUE(returned);

    // Before: returns when mark_running runs.
    Lifecycle lc;
    ASSERT_TRUE(lc.start().has_value());
    // Starts as a state the test does not expect, so a wait that never returns is noticed.
    S seen = S::Created;
    run_on_context([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        // The handler runs on the same context while the coroutine is suspended in wait_ready. Had
        // wait_ready returned early, seen would be starting.
        t.async_wait([&](auto) { (void)lc.mark_running(); });
        co_await lc.wait_ready();
        seen = lc.state();
    });
    EXPECT_EQ(seen, S::Running);
}

}  // namespace
}  // namespace corvane::server
