#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <limits>

#include "runtime/race.hpp"
#include "runtime/time.hpp"
#include "support.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST(Deadline, SaturatesInsteadOfOverflowing) {
    const Deadline now = Clock::now();
    struct Case {
        Deadline base;
        Duration d;
        Deadline expected;
    };
    const Case cases[] = {
        {now, 1ns, now + 1ns},
        {now, 0ns, now},
        {now, -5s, now - 5s},
        {now, Duration::max(), kNever},
        {Deadline::max() - 1s, 1s, kNever},
        {Deadline::max() - 1s, 2s, kNever},
        {Deadline::max() - 2s, 1s, Deadline::max() - 1s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deadline_after(c.base, c.d), c.expected) << c.d.count();
    }
    EXPECT_EQ(deadline_after(Duration::max()), kNever);
}

TEST(Deadline, SecondsConvertWithSaturation) {
    const std::uint64_t max_secs = 9223372036;  // whole seconds in Duration::max()
    EXPECT_EQ(duration_from_secs(0), Duration::zero());
    EXPECT_EQ(duration_from_secs(30), 30s);
    EXPECT_EQ(duration_from_secs(max_secs), std::chrono::seconds(max_secs));
    EXPECT_EQ(duration_from_secs(max_secs + 1), Duration::max());
    EXPECT_EQ(duration_from_secs(std::numeric_limits<std::uint64_t>::max()), Duration::max());

    const Duration max_ns = Duration::max();
    EXPECT_EQ(duration_from_secs_nanos(max_secs, 854'775'806), max_ns - 1ns);
    EXPECT_EQ(duration_from_secs_nanos(max_secs, 854'775'807), max_ns);
    EXPECT_EQ(duration_from_secs_nanos(max_secs, 854'775'808), max_ns);
    EXPECT_EQ(duration_from_secs_nanos(UINT64_MAX, 999'999'999), max_ns);
}

// The one rounding rule for float seconds: exact nearest nanosecond, ties to even.
TEST(Deadline, FloatSecondsRoundToTheNearestNanosecond) {
    constexpr double kTwoPow63 = 9223372036854775808.0;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double secs;
        SecsNanos split;
        Duration expected;
    };
    const Case cases[] = {
        {0.0, {0, 0}, 0ns},
        {-1.0, {0, 0}, 0ns},
        {std::nan(""), {0, 0}, 0ns},
        {5e-10, {0, 1}, 1ns},  // the double lies just above half a nanosecond
        {1.5e-9, {0, 1}, 1ns},  // just below 1.5 ns
        {2.5e-9, {0, 3}, 3ns},  // just above 2.5 ns
        {0.0009765625, {0, 976'562}, 976'562ns},  // 2^-10 s: an exact tie, to even
        {0.0029296875, {0, 2'929'688}, 2'929'688ns},  // 3 * 2^-10 s: a tie, to even
        {0.1, {0, 100'000'000}, 100ms},
        {0.5, {0, 500'000'000}, 500ms},
        {0.9999999999, {1, 0}, 1s},  // carries into the seconds
        {9223372036.0, {9'223'372'036, 0}, 9'223'372'036s},
        {9.3e9, {9'300'000'000, 0}, Duration::max()},
        {kTwoPow63, {9'223'372'036'854'775'808ull, 0}, Duration::max()},
        {18446744073709551616.0, kMaxSecsNanos, Duration::max()},
        {kInf, kMaxSecsNanos, Duration::max()},
    };
    for (const auto& c : cases) {
        const SecsNanos sn = secs_nanos_from_f64(c.secs);
        EXPECT_EQ(sn.secs, c.split.secs) << c.secs;
        EXPECT_EQ(sn.nanos, c.split.nanos) << c.secs;
        EXPECT_EQ(duration_from_secs_f64(c.secs), c.expected) << c.secs;
    }
}

Task<int> after(Duration d, int v) {
    co_await sleep_for(d);
    co_return v;
}

Task<int> at_once(int v) { co_return v; }

Task<void> forever() { co_await sleep_until(kNever); }

using Timeout = RuntimeTest;

// run() takes the task by value, so no temporary ends up inside a co_await.
TEST_F(Timeout, OverflowingDeadlineNeverFires) {
    // Both would wrap around to the past if the addition overflowed.
    auto r = run(with_timeout(Duration::max(), after(20ms, 7)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
    auto r2 = run(with_deadline(deadline_after(duration_from_secs(~std::uint64_t{0})),
                                after(5ms, 8)));
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(*r2, 8);
}

TEST_F(Timeout, ExpiresAndCancelsTheOperation) {
    auto r = run(with_timeout(10ms, forever()));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "deadline has elapsed");
}

TEST_F(Timeout, ReadyOperationBeatsAPassedDeadline) {
    for (int i = 0; i < 50; ++i) {
        auto r = run(with_deadline(Clock::now() - 1s, at_once(i)));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, i);
    }
}

// Sets `ended` when its frame goes, however it ends.
Task<void> hold(std::shared_ptr<std::atomic<bool>> ended) {
    struct Mark {
        std::atomic<bool>& flag;
        ~Mark() { flag = true; }
    } mark{*ended};
    co_await sleep_until(kNever);
}

// An abort of the caller reaches the bounded task: the caller reports Cancelled, not a
// timeout, and the task has unwound by then.
TEST_F(Timeout, AbortOfTheCallerCancelsTheBoundedTask) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto h = rt_.handle().spawn(with_timeout(std::chrono::hours(1), hold(ended)));
    EXPECT_FALSE(h.is_finished());
    h.abort();
    auto joined = h.join_blocking_for(std::chrono::seconds(10));
    ASSERT_TRUE(joined.has_value()) << "the abort did not reach the bounded task";
    auto& r = *joined;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::Cancelled);
    EXPECT_TRUE(ended->load());
}

Task<int> fails_after(Duration d) {
    co_await sleep_for(d);
    throw std::runtime_error("broken");
}

// A failure of the task before its deadline is its caller's failure.
TEST_F(Timeout, FailureOfTheTaskPassesThrough) {
    auto h = rt_.handle().spawn(with_timeout(std::chrono::hours(1), fails_after(1ms)));
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::Panicked);
    EXPECT_EQ(r.error().detail, "broken");
}

}  // namespace
}  // namespace corvane::runtime
