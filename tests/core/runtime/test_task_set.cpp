/*
 * Checks how TaskSet reports, times out, aborts and forgets its tasks. drain() joins until the set
 * is empty or the deadline passes, and kinds() reduces the results to a list that is easy to
 * compare. Outcomes are kept only from the first join on, so a test that counts them must join
 * before its tasks can end. Flags and semaphore permits held in the task frames show when those
 * frames are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "runtime/semaphore.hpp"
#include "runtime/signal.hpp"
#include "runtime/task_set.hpp"
#include "support.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RuntimeTest;

struct Flag {
    explicit Flag(std::atomic<bool>& f) : f_(f) {}
    // Runs however the frame ends, including a cancel while suspended. The atomic must outlive the
    // task.
    ~Flag() { f_ = true; }
    std::atomic<bool>& f_;
};

Task<void> nap(Duration d) { co_await sleep_for(d); }

Task<void> forever_holding(SemaphorePermit permit, std::atomic<bool>& dropped) {
    Flag f(dropped);
    // Declared after `f`, so it is destroyed first: the permit is back before the flag is set.
    // Left in the parameter, it would go back only after the flag.
    SemaphorePermit held = std::move(permit);
    co_await sleep_until(kNever);
}

Task<void> boom() {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

Task<std::vector<TaskSetNext>> drain(TaskSet& set, Deadline deadline) {
    std::vector<TaskSetNext> got;
    for (;;) {
        TaskSetNext next = co_await set.join_next_until(deadline);
        got.push_back(next);
        // The closing Empty or TimedOut is kept as the last entry. The deadline is a fixed point
        // in time, so it bounds the whole drain and not each join.
        if (next.kind == TaskSetNextKind::Empty || next.kind == TaskSetNextKind::TimedOut) break;
    }
    co_return got;
}

std::vector<TaskSetNextKind> kinds(const std::vector<TaskSetNext>& v) {
    std::vector<TaskSetNextKind> out;
    for (const auto& n : v) out.push_back(n.kind);
    return out;
}

using Set = RuntimeTest;
using K = TaskSetNextKind;

Task<void> after(BroadcastReceiver start, Task<void> then) {
    co_await start.recv();
    co_await std::move(then);
}

TEST_F(Set, ReportsEveryOutcomeThenEmpty) {
    TaskSet set(rt_.handle());
    // Outcomes are kept from the first join on: the tasks end only after it.
    BroadcastSender start;
    set.spawn(after(start.subscribe(), nap(1ms)));
    set.spawn(after(start.subscribe(), boom()));
    set.spawn(after(start.subscribe(), nap(5ms)));
    // The deadline is already past, so this returns at once, but it counts as the first join.
    EXPECT_EQ(run(set.join_next_until(deadline_after(-1ms))).kind, K::TimedOut);
    start.send();
    auto got = run(drain(set, kNever));
    ASSERT_EQ(got.size(), 4u);
    int finished = 0;
    int panicked = 0;
    // The three tasks may end in any order, so outcomes are counted and only the final Empty has a
    // fixed place.
    for (std::size_t i = 0; i < 3; ++i) {
        if (got[i].kind == K::Finished) ++finished;
        if (got[i].kind == K::Panicked) {
            ++panicked;
            EXPECT_EQ(got[i].detail, "boom");
        }
    }
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(panicked, 1);
    EXPECT_EQ(got[3].kind, K::Empty);
    EXPECT_TRUE(set.empty());
}

TEST_F(Set, NextUnderDeadlineTimesOutThenAbortCollectsTheRest) {
    Semaphore sem(2);
    std::atomic<bool> a{false};
    std::atomic<bool> b{false};
    TaskSet set(rt_.handle());
    set.spawn(forever_holding(std::move(*sem.try_acquire()), a));
    set.spawn(forever_holding(std::move(*sem.try_acquire()), b));

    EXPECT_EQ(kinds(run(drain(set, deadline_after(10ms)))),
              (std::vector<K>{K::TimedOut}));
    // A timeout removes nothing: both tasks are still in the set.
    EXPECT_EQ(set.size(), 2u);
    // A deadline already passed answers at once.
    EXPECT_EQ(kinds(run(drain(set, Clock::now() - 1s))), (std::vector<K>{K::TimedOut}));

    set.abort_all();
    EXPECT_EQ(kinds(run(drain(set, kNever))),
              (std::vector<K>{K::Cancelled, K::Cancelled, K::Empty}));
    EXPECT_TRUE(a && b);  // the frames are gone, and with them the permits
    EXPECT_EQ(sem.available_permits(), 2u);
}

TEST_F(Set, FinishedTasksLeaveWhileTheSetRuns) {
    TaskSet set(rt_.handle());
    for (int i = 0; i < 100; ++i) set.spawn(nap(0ns));
    // No join has been made, so the set must empty itself as the tasks end.
    ASSERT_TRUE(eventually([&] { return set.empty(); }));
    // Nothing was kept for tasks that ended before anyone collected.
    EXPECT_EQ(kinds(run(drain(set, kNever))), (std::vector<K>{K::Empty}));
}

TEST_F(Set, DroppingTheSetAbortsItsTasks) {
    Semaphore sem(1);
    std::atomic<bool> dropped{false};
    {
        TaskSet set(rt_.handle());
        set.spawn(forever_holding(std::move(*sem.try_acquire()), dropped));
    }
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    // Can be read right after the flag, since the task returns its permit before setting it.
    EXPECT_EQ(sem.available_permits(), 1u);
}

}  // namespace
}  // namespace corvane::runtime
