/*
 * Exercises Semaphore directly from the test thread and from coroutines on the runtime: immediate
 * acquires, queue order, cancellation, timeout, close and contention. Most tests take the
 * fixture's single permit on the test thread, spawn coroutines that have to queue for it, then
 * release it and read a shared log guarded by a mutex. Where order is checked, a waiter must be
 * seen in the queue before the next one is spawned, and the tasks are joined before the log is
 * compared without the lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/race.hpp"
#include "runtime/semaphore.hpp"
#include "support.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RuntimeTest;

TEST(Permits, TakenWithoutWaitingAndGivenBackByScope) {
    Semaphore sem(2);
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available_permits(), 0u);
    {
        // The move leaves `*a` empty, so the end of this scope gives back one permit through
        // `moved`, and `a` gives back nothing later. The count goes from 0 to 1 while `b` keeps
        // its own.
        SemaphorePermit moved = std::move(*a);
        EXPECT_TRUE(moved.holds());
        EXPECT_FALSE(a->holds());
    }
    EXPECT_EQ(sem.available_permits(), 1u);
    b->release();
    b->release();  // once only
    EXPECT_EQ(sem.available_permits(), 2u);
    // A count above the limit is clamped to kMaxPermits.
    EXPECT_EQ(Semaphore(std::numeric_limits<std::uint64_t>::max()).available_permits(),
              Semaphore::kMaxPermits);
}

// Logs its name once it has a permit, then gives the permit back.
Task<void> take_and_log(Semaphore sem, std::string name, std::mutex& m,
                        std::vector<std::string>& log) {
    auto permit = co_await sem.acquire();
    // Locals go in reverse order, so the mutex is unlocked before the permit returns. The name is
    // logged while the permit is still held, which makes the log order the order of service.
    std::lock_guard lock(m);
    log.push_back(permit ? name : name + ":" + std::string(acquire_error_message(permit.error())));
}

struct Waiters : RuntimeTest {
    Semaphore sem{1};
    std::mutex m;
    std::vector<std::string> log;
    std::vector<JoinHandle<void>> tasks;

    // Queues one waiter per name, each behind the previous one.
    void queue(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            // The permit must already be taken, or the new task would get it at once and the count
            // would not rise. Without the wait, workers could run the tasks in another order than
            // they were spawned.
            const std::size_t before = sem.waiting();
            tasks.push_back(rt_.handle().spawn(take_and_log(sem, n, m, log)));
            ASSERT_TRUE(eventually([&] { return sem.waiting() == before + 1; }));
        }
    }
    void join_all() {
        for (auto& t : tasks) (void)t.join_blocking();
    }
};

// Like take_and_log, but keeps the permit until `gate` lets it through.
Task<void> take_log_and_hold(Semaphore sem, Semaphore gate, std::string name, std::mutex& m,
                             std::vector<std::string>& log) {
    auto permit = co_await sem.acquire();
    {
        // The lock ends before the next co_await: a suspended task must not keep the mutex, as the
        // test and later waiters need it and the task may resume on another thread.
        std::lock_guard lock(m);
        log.push_back(permit ? name : name + ":" + std::string(acquire_error_message(permit.error())));
    }
    auto pass = co_await gate.acquire();
}

TEST_F(Waiters, ServedInArrivalOrderAndNoBarging) {
    Semaphore gate(1);
    // With the gate's only permit held here, the first task served stays suspended with its `sem`
    // permit, so the queue can be examined meanwhile.
    auto closed_gate = gate.try_acquire();
    ASSERT_TRUE(closed_gate);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    for (const char* n : {"a", "b", "c"}) {
        const std::size_t before = sem.waiting();
        tasks.push_back(rt_.handle().spawn(take_log_and_hold(sem, gate, n, m, log)));
        ASSERT_TRUE(eventually([&] { return sem.waiting() == before + 1; }));
    }
    held->release();
    // The permit goes to the first waiter, never to a caller arriving past the queue:
    // neither before "a" has run nor while it holds the permit.
    EXPECT_FALSE(sem.try_acquire());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return log.size() == 1;
    }));
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.waiting(), 2u);
    closed_gate->release();
    join_all();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST_F(Waiters, CancelledWaiterLeavesTheQueueWithoutAPermit) {
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    queue({"a", "b", "c"});
    // The middle waiter is aborted, so its neighbours on both sides must stay linked. The permit
    // is still held, so the count can only fall from 3 to 2 through the abort.
    tasks[1].abort();
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
    auto b = tasks[1].join_blocking();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind, TaskErrorKind::Cancelled);
    held->release();
    join_all();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(Waiters, CloseWakesWaitersAndRefusesLaterAcquires) {
    auto held = sem.try_acquire();
    queue({"a"});
    sem.close();
    join_all();
    EXPECT_EQ(log, (std::vector<std::string>{"a:semaphore closed"}));
    EXPECT_FALSE(sem.try_acquire());
    // The finished handles are dropped so that join_all() waits only for the late task.
    tasks.clear();
    log.clear();
    tasks.push_back(rt_.handle().spawn(take_and_log(sem, "late", m, log)));
    join_all();
    EXPECT_EQ(log, (std::vector<std::string>{"late:semaphore closed"}));
    held.reset();  // a permit held across close() is still given back
    EXPECT_EQ(sem.available_permits(), 1u);
}

Task<bool> acquire_under_timeout(Semaphore sem) {
    auto bounded = with_timeout(10ms, sem.acquire());
    auto r = co_await std::move(bounded);
    co_return r.has_value();
}

TEST_F(Waiters, TimedOutAcquireLeavesNothingBehind) {
    auto held = sem.try_acquire();
    EXPECT_FALSE(run(acquire_under_timeout(sem)));
    // Had the timed-out acquire stayed queued, the permit returned below would go to it and the
    // available count would not get back to 1.
    EXPECT_EQ(sem.waiting(), 0u);
    held.reset();
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_TRUE(run(acquire_under_timeout(sem)));
}

Task<void> hammer(Semaphore sem, int rounds, std::atomic<int>& holders, std::atomic<int>& peak) {
    for (int i = 0; i < rounds; ++i) {
        auto p = co_await sem.acquire();
        if (!p) co_return;
        const int now = ++holders;
        int seen = peak.load();
        // Raises `peak` to `now` unless it is already as high. A failed exchange reloads `seen`,
        // so the loop also ends when another task has stored a larger value.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        if (i % 3 == 0) co_await sleep_for(0ns);  // give the permit up across a suspension
        // Lowered before `p` is destroyed. If the permit went back first, the next holder could be
        // counted together with this one and `peak` could read 3 with two permits.
        --holders;
    }
}

TEST_F(Waiters, ContendedPermitsAreNeverLostOrExceeded) {
    Semaphore two(2);
    std::atomic<int> holders{0};
    std::atomic<int> peak{0};
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < 8; ++t) hs.push_back(rt_.handle().spawn(hammer(two, 300, holders, peak)));
    for (auto& h : hs) EXPECT_TRUE(h.join_blocking().has_value());
    // An upper bound only: the schedule need not make two holders overlap.
    EXPECT_LE(peak.load(), 2);
    EXPECT_EQ(two.available_permits(), 2u);
    EXPECT_EQ(two.waiting(), 0u);
}

}  // namespace
}  // namespace corvane::runtime
