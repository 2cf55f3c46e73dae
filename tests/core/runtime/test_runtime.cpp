/*
 * Drives a Runtime from outside and from its own threads: results and errors of spawned tasks,
 * refusal to block a worker, worker count and CPU affinity, task placement, and disposal. Small
 * coroutines supply the work, some ending by themselves and others parked until they are
 * cancelled. Parked ones carry a Flag whose destructor reports that their frame is gone, and a
 * started flag lets a test wait until the body runs before disposing. Atomics are passed by
 * reference, so they have to outlive the tasks that use them.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_runtime;
using testing::Watchdog;

struct Flag {
    explicit Flag(std::atomic<bool>& f) : f_(f) {}
    // Runs when the coroutine frame is destroyed, so the flag is set whether the body ends or is
    // cancelled at a co_await.
    ~Flag() { f_ = true; }
    std::atomic<bool>& f_;
};

Task<int> answer() {
    co_await sleep_for(1ms);
    co_return 42;
}

Task<void> hold_forever(std::atomic<bool>& dropped) {
    Flag f(dropped);
    co_await sleep_until(kNever);
}

Task<void> hold_forever_started(std::atomic<bool>& dropped, std::atomic<bool>& started) {
    Flag f(dropped);
    // Set after f exists: once a test sees started, dropping the frame is sure to set dropped.
    started = true;
    co_await sleep_until(kNever);
}

Task<int> throws() {
    co_await sleep_for(1ms);
    throw std::logic_error("bad state");
}

Task<bool> block_from_worker(RuntimeHandle h) {
    // A worker that blocked here would stop running the tasks of its own context; the call has to
    // come back with Refused instead.
    auto r = h.block_on(answer());
    co_return !r.has_value() && r.error().kind == TaskErrorKind::Refused;
}

Task<bool> current_is_valid() { co_return RuntimeHandle::current().has_value(); }

TEST(Runtime, BlockOnSpawnJoinAndAbort) {
    Watchdog w;
    Runtime rt = make_runtime(2);
    auto h = rt.handle();
    EXPECT_EQ(h.worker_count(), 2u);
    EXPECT_EQ(rt.block_on(answer()).value(), 42);

    auto failed = h.spawn(throws()).join_blocking();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "task panicked: bad state");

    std::atomic<bool> dropped{false};
    auto forever = h.spawn(hold_forever(dropped));
    EXPECT_FALSE(forever.is_finished());
    forever.abort();
    auto aborted = forever.join_blocking();
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().kind, TaskErrorKind::Cancelled);
    EXPECT_TRUE(dropped.load());
    // The outcome is handed out once.
    EXPECT_EQ(forever.join_blocking().error().kind, TaskErrorKind::Refused);
}

// Without a worker count the runtime starts one worker per CPU of the affinity mask
// (taskset, cpusets), not one per CPU of the machine.
TEST(Runtime, DefaultWorkerCountFollowsTheAffinityMask) {
    Watchdog w;
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
    for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        if (allowed.size() < n) continue;
        cpu_set_t reduced;
        CPU_ZERO(&reduced);
        for (std::size_t k = 0; k < n; ++k) CPU_SET(allowed[k], &reduced);
        ASSERT_EQ(sched_setaffinity(0, sizeof reduced, &reduced), 0);
        auto rt = Runtime::create(RuntimeOptions{});
        // Restored before the result is checked, so a failed create does not leave this thread,
        // and later tests, on the reduced mask.
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
        ASSERT_TRUE(rt.has_value());
        EXPECT_EQ(rt->handle().worker_count(), n) << "mask of " << n << " CPUs";
    }
    auto full = Runtime::create(RuntimeOptions{});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->handle().worker_count(), allowed.size());
}

TEST(Runtime, RefusesToBlockAWorkerThread) {
    Watchdog w;
    Runtime rt = make_runtime(2);
    EXPECT_TRUE(rt.block_on(block_from_worker(rt.handle())).value());
}

TEST(Runtime, CurrentRuntimeIsKnownOnItsThreads) {
    Watchdog w;
    Runtime rt = make_runtime(1);
    EXPECT_FALSE(RuntimeHandle::current().has_value());
    EXPECT_TRUE(rt.block_on(current_is_valid()).value());
    auto h = rt.handle();
    auto on_pool = h.spawn_blocking([h] {
        return RuntimeHandle::current().has_value() && h.is_own_thread();
    });
    EXPECT_TRUE(on_pool.join_blocking().value());
    EXPECT_FALSE(h.is_own_thread());
}

TEST(Runtime, InterruptedBlockOnAbortsItsTask) {
    Watchdog w;
    Runtime rt = make_runtime(1);
    std::atomic<bool> dropped{false};
    int polls = 0;
    // The callback is asked at 1ms intervals and ends the wait on its third call, the first to
    // return true.
    auto r = rt.handle().block_on(hold_forever(dropped), 1ms, [&] { return ++polls == 3; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::Interrupted);
    EXPECT_EQ(polls, 3);
    // block_on may return before the aborted frame is destroyed, hence the polling.
    EXPECT_TRUE(eventually([&] { return dropped.load(); }));
}

Task<std::optional<std::size_t>> which_worker(RuntimeHandle h) {
    co_await sleep_for(0ms);
    co_return h.current_worker();
}

TEST(Runtime, TasksRunOnTheWorkerTheyWereGiven) {
    Watchdog w;
    Runtime rt = make_runtime(3);
    auto h = rt.handle();
    for (std::size_t i = 0; i < 7; ++i) {
        auto r = h.block_on(h.spawn_on(i, which_worker(h)).join());
        // The outer result is block_on's, the inner one the join's; **r is then still an optional,
        // which compares unequal to a number when empty.
        ASSERT_TRUE(r.has_value() && r->has_value());
        // Worker numbers wrap around: with three workers, 6 lands on worker 0.
        EXPECT_EQ(**r, i % 3) << i;
    }
    // Without a worker named, spawns take the workers in turn.
    std::set<std::size_t> seen;
    // Three calls on three workers reach each of them once, wherever the rotation stands at the
    // start.
    for (int i = 0; i < 3; ++i) {
        auto r = h.block_on(which_worker(h));
        ASSERT_TRUE(r.has_value() && r->has_value());
        seen.insert(**r);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(h.current_worker().has_value());  // not on a worker here
}

std::size_t cpus_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // 0 marks a failed call; a real mask holds at least one CPU, so the two cannot be confused.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

Task<std::pair<std::size_t, int>> affinity_on_worker(RuntimeHandle) {
    co_await sleep_for(0ms);
    co_return std::pair<std::size_t, int>{cpus_of_this_thread(), ::sched_getcpu()};
}

Task<std::size_t> pool_affinity_from_worker(RuntimeHandle h) {
    // Spawned from a worker on purpose: on Linux a new thread inherits its creator's mask, so from
    // a pinned worker the job would count 1 CPU unless the mask is reset.
    auto job = h.spawn_blocking([] { return cpus_of_this_thread(); });
    auto r = co_await job.join();
    co_return r ? *r : 0;
}

TEST(Runtime, OneWorkerPerAllowedCpuKeepsItsOwnCpu) {
    Watchdog w;
    const std::size_t cpus = cpus_of_this_thread();
    // With one CPU a pinned and a free thread look alike, and cpus - 1 below would ask for 0
    // workers.
    if (cpus < 2) GTEST_SKIP() << "needs two CPUs";
    Runtime rt = make_runtime(cpus);
    auto h = rt.handle();
    std::set<int> seen;
    for (std::size_t i = 0; i < cpus; ++i) {
        auto r = h.block_on(h.spawn_on(i, affinity_on_worker(h)).join());
        ASSERT_TRUE(r.has_value() && r->has_value());
        // A mask of one CPU means pinned, so the CPU number collected next is the worker's own and
        // the set ends up with cpus entries.
        EXPECT_EQ((*r)->first, 1u) << "worker " << i;
        seen.insert((*r)->second);
    }
    EXPECT_EQ(seen.size(), cpus);
    // A pool thread started from a pinned worker gets every CPU back.
    auto pool = h.block_on(h.spawn_on(0, pool_affinity_from_worker(h)).join());
    ASSERT_TRUE(pool.has_value() && pool->has_value());
    EXPECT_EQ(**pool, cpus);

    // Fewer workers than CPUs: the kernel places them.
    Runtime fewer = make_runtime(cpus - 1);
    auto f = fewer.handle().block_on(affinity_on_worker(fewer.handle()));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, cpus);
}

// Waits for a connection on a listener that belongs to another worker's context.
Task<void> accept_forever(asio::ip::tcp::acceptor& listener, std::atomic<bool>& dropped,
                          std::atomic<bool>& started) {
    Flag f(dropped);
    started = true;
    auto [ec, socket] = co_await listener.async_accept(tuple_awaitable);
    (void)ec;
}

Task<void> own_listener_of(RuntimeHandle h, std::size_t worker, std::atomic<bool>& dropped,
                           std::atomic<bool>& started) {
    // The listener is bound to the named worker's context, although the tests run this frame on
    // another one; port 0 lets the system pick a free port.
    asio::ip::tcp::acceptor listener(h.executor_of(worker),
                                     {asio::ip::address_v4::loopback(), 0});
    // Awaiting keeps this frame, and with it the listener, alive while the inner coroutine refers
    // to it.
    co_await accept_forever(listener, dropped, started);
}

TEST(Runtime, DisposeDropsTasksHoldingAnotherWorkersSockets) {
    Watchdog w;
    Runtime rt = make_runtime(2);
    auto h = rt.handle();
    // Each worker's task owns a listener of the other worker: whichever context goes
    // first drops a frame whose socket deregisters from the other one.
    std::atomic<bool> dropped0{false}, dropped1{false}, started0{false}, started1{false};
    auto t0 = h.spawn_on(0, own_listener_of(h, 1, dropped0, started0));
    auto t1 = h.spawn_on(1, own_listener_of(h, 0, dropped1, started1));
    ASSERT_TRUE(eventually([&] { return started0.load() && started1.load(); }));
    rt.dispose();
    // Read without polling: dispose must not return before both frames are gone.
    EXPECT_TRUE(dropped0.load());
    EXPECT_TRUE(dropped1.load());
    EXPECT_EQ(t0.join_blocking().error().kind, TaskErrorKind::Cancelled);
    EXPECT_EQ(t1.join_blocking().error().kind, TaskErrorKind::Cancelled);
}

TEST(Runtime, DisposeDropsTasksThenWaitsForBlockingWork) {
    Watchdog w;
    Runtime rt = make_runtime(2);
    auto h = rt.handle();
    std::atomic<bool> dropped{false};
    std::atomic<bool> parked_started{false};
    auto parked = h.spawn(hold_forever_started(dropped, parked_started));

    std::atomic<bool> started{false};
    std::atomic<bool> blocking_done{false};
    auto slow = h.spawn_blocking([&] {
        started = true;
        std::this_thread::sleep_for(30ms);
        blocking_done = true;
    });
    // A pool thread blocked on a task that would never end: disposal must free it
    // (by dropping the task) before it waits for the pool.
    std::atomic<bool> blocked_entered{false};
    std::atomic<bool> blocked_returned{false};
    auto blocked = h.spawn_blocking([&, h] {
        blocked_entered = true;
        // Here just to satisfy the parameter; despite its name, the Flag sets it when the frame is
        // dropped, but nothing reads it.
        std::atomic<bool> never_set{false};
        auto r = h.block_on(hold_forever(never_set));
        blocked_returned = true;
        return !r.has_value() && r.error().kind == TaskErrorKind::Cancelled;
    });
    // Jobs still queued at disposal may be dropped unrun, which would leave the flags below unset.
    ASSERT_TRUE(eventually(
        [&] { return started.load() && blocked_entered.load() && parked_started.load(); }));

    rt.dispose();
    EXPECT_TRUE(dropped.load());
    EXPECT_TRUE(blocking_done.load());
    EXPECT_TRUE(blocked_returned.load());
    // true means that the inner block_on came back with Cancelled, which happens when dispose
    // drops the task it waited for.
    EXPECT_TRUE(blocked.join_blocking().value());
    EXPECT_EQ(parked.join_blocking().error().kind, TaskErrorKind::Cancelled);

    // After disposal nothing runs, and nothing hangs.
    EXPECT_TRUE(h.is_disposed());
    // Late work is answered with Cancelled, tasks and pool jobs alike, so a join on it returns.
    EXPECT_EQ(h.spawn(answer()).join_blocking().error().kind, TaskErrorKind::Cancelled);
    EXPECT_EQ(h.block_on(answer()).error().kind, TaskErrorKind::Cancelled);
    EXPECT_EQ(h.spawn_blocking([] { return 1; }).join_blocking().error().kind,
              TaskErrorKind::Cancelled);
    rt.dispose();  // idempotent
}

TEST(Runtime, DisposeFromItsOwnPoolThreadDoesNotWaitForItself) {
    Watchdog w;
    Runtime rt = make_runtime(1);
    auto h = rt.handle();
    std::atomic<bool> dropped{false};
    std::atomic<bool> started{false};
    auto parked = h.spawn(hold_forever_started(dropped, started));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    auto job = h.spawn_blocking([&rt] {
        // This runs on a pool thread, which dispose waits for when called from outside; waiting
        // for it here would be a deadlock.
        rt.dispose();
        return true;
    });
    EXPECT_TRUE(job.join_blocking().value());
    // Polled, unlike after the other dispose calls, because the job's result does not show that
    // the parked frame is already gone.
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    EXPECT_EQ(parked.join_blocking().error().kind, TaskErrorKind::Cancelled);
}

}  // namespace
}  // namespace corvane::runtime
