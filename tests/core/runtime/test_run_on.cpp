#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "runtime/run_on.hpp"

namespace corvane::runtime {
namespace {

// Both contexts are run by hand on the test's thread, so every step's order is fixed.
struct Hop : ::testing::Test {
    asio::io_context caller_ctx{1};
    asio::io_context target_ctx{1};
    asio::cancellation_signal cancel;  // the caller's, emitted on the caller's context
    std::optional<std::exception_ptr> ended;
    int value = 0;

    void start(Task<int> task) {
        asio::co_spawn(caller_ctx, run_on(target_ctx.get_executor(), std::move(task)),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [this](std::exception_ptr e, int v) {
                               ended = e;
                               value = v;
                           }));
        caller_ctx.poll();  // the caller now waits in run_on
        caller_ctx.restart();
    }
    void poll_both() {
        for (int i = 0; i < 8; ++i) {
            target_ctx.poll();
            target_ctx.restart();
            caller_ctx.poll();
            caller_ctx.restart();
        }
    }
};

Task<int> answer() { co_return 42; }

Task<int> waits_forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
}

TEST_F(Hop, RunsTheTaskOnTheTargetAndHandsItsResultBack) {
    start(answer());
    ASSERT_FALSE(ended);
    poll_both();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    EXPECT_EQ(value, 42);
}

TEST_F(Hop, CallersCancellationReachesTheTask) {
    start(waits_forever());
    target_ctx.poll();  // the task now waits on its timer
    target_ctx.restart();
    cancel.emit(asio::cancellation_type::terminal);
    poll_both();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(*ended);
    try {
        std::rethrow_exception(*ended);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

// The task ends, then the caller is cancelled before it resumes: the forwarded
// cancellation reaches the target only after the caller's frame and slot are gone, and
// is dropped there (the task's signal is kept alive by the forward itself).
TEST_F(Hop, CancellationThatArrivesAfterTheTaskEndedIsDropped) {
    start(answer());
    target_ctx.poll();  // the task ends; its result is queued for the caller
    target_ctx.restart();
    cancel.emit(asio::cancellation_type::terminal);  // queues the forward on the target
    caller_ctx.poll();  // the caller resumes with the result; its frame ends
    caller_ctx.restart();
    cancel.slot().clear();
    target_ctx.poll();  // the forwarded cancellation runs now
    poll_both();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace corvane::runtime
