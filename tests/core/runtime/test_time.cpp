#include <gtest/gtest.h>

#include <cmath>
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

    struct Case {
        double secs;
        Duration expected;
    };
    const Case cases[] = {
        {0.5, 500ms},
        {2.0, 2s},
        {0.0, 0ns},
        {-1.0, 0ns},
        {std::nan(""), 0ns},
        {std::numeric_limits<double>::infinity(), Duration::max()},
        {1e30, Duration::max()},
        {9.3e9, Duration::max()},
    };
    for (const auto& c : cases) {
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

}  // namespace
}  // namespace corvane::runtime
