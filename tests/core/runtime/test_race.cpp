#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "runtime/race.hpp"
#include "support.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

// Counts the frames that are still alive, so a test sees that losers were awaited.
struct Alive {
    explicit Alive(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Alive() { --n_; }
    std::atomic<int>& n_;
};

Task<int> value_after(Duration d, int v, std::atomic<int>& alive) {
    Alive a(alive);
    co_await sleep_for(d);
    co_return v;
}

Task<void> never(std::atomic<int>& alive) {
    Alive a(alive);
    co_await sleep_until(kNever);
}

Task<int> ready(int v) { co_return v; }

Task<int> fails() {
    throw std::runtime_error("branch failed");
    co_return 0;
}

// Following the project rule for g++ 12, no temporaries inside co_await expressions.
Task<std::size_t> first_of_two(std::atomic<int>& alive) {
    auto first = race(never(alive), value_after(5ms, 42, alive));
    auto r = co_await std::move(first);
    EXPECT_EQ(std::get<1>(r), 42);
    EXPECT_EQ(alive.load(), 0);  // the loser was cancelled and awaited
    co_return r.index();
}

Task<std::size_t> first_of_three(std::atomic<int>& alive) {
    auto first = race(value_after(2s, 1, alive), value_after(5ms, 2, alive), never(alive));
    auto r = co_await std::move(first);
    EXPECT_EQ(alive.load(), 0);
    co_return r.index();
}

using Race = RuntimeTest;

TEST_F(Race, FirstToCompleteWinsAndLosersAreAwaited) {
    std::atomic<int> alive{0};
    EXPECT_EQ(run(first_of_two(alive)), 1u);
    EXPECT_EQ(run(first_of_three(alive)), 1u);
}

Task<std::size_t> both_ready() {
    auto first = race(ready(0), ready(1));
    auto r = co_await std::move(first);
    co_return r.index();
}

Task<std::size_t> all_ready() {
    auto first = race(ready(0), ready(1), ready(2));
    auto r = co_await std::move(first);
    co_return r.index();
}

TEST_F(Race, NoBranchIsPreferredWhenSeveralAreReady) {
    // The first branch started wins a race of ready branches, so a fixed start order
    // would always pick the same one.
    int wins2[2] = {0, 0};
    int wins3[3] = {0, 0, 0};
    for (int i = 0; i < 300; ++i) {
        ++wins2[run(both_ready())];
        ++wins3[run(all_ready())];
    }
    EXPECT_GT(wins2[0], 0);
    EXPECT_GT(wins2[1], 0);
    for (int w : wins3) EXPECT_GT(w, 0);
}

Task<std::string> winner_throws(std::atomic<int>& alive) {
    try {
        auto first = race(fails(), never(alive));
        co_await std::move(first);
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
    co_return "no exception";
}

TEST_F(Race, ExceptionOfTheWinnerIsRethrown) {
    std::atomic<int> alive{0};
    EXPECT_EQ(run(winner_throws(alive)), "branch failed");
    EXPECT_EQ(alive.load(), 0);
}

Task<bool> failed_wait(std::shared_ptr<asio::steady_timer> t) {
    auto wait = t->async_wait(tuple_awaitable);
    auto [ec] = co_await std::move(wait);
    co_return static_cast<bool>(ec);
}

Task<bool> failed_read_ends_race() {
    // A branch that completes with an error (here a cancelled timer, as a failed read
    // would) still ends the race when written with tuple_awaitable.
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<asio::steady_timer>(ex, kNever);
    asio::post(ex, [t] { t->cancel(); });
    std::atomic<int> alive{0};
    auto first = race(failed_wait(t), never(alive));
    auto r = co_await std::move(first);
    co_return r.index() == 0 && std::get<0>(r);
}

TEST_F(Race, BranchFailingWithAnErrorCodeWins) { EXPECT_TRUE(run(failed_read_ends_race())); }

}  // namespace
}  // namespace corvane::runtime
