/*
 * Exercises a pool that runs blocking jobs on threads it starts as needed: growth to a limit,
 * retirement of idle threads, thread hooks, exceptions, shutdown, and joins from coroutines that
 * give up early. Latches and gates hold jobs inside the pool so that counts can be read while the
 * state is known, and joins or bounded polling replace fixed sleeps. A Watchdog at the top of each
 * test ends the process on a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/race.hpp"
#include "support.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Watchdog;

// A gate that blocking jobs wait on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(m);
        // The predicate lets a job that arrives after release pass at once and ignores spurious
        // wake-ups. The gate does not close again.
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            // open changes under the mutex so that a waiter cannot check it, miss the notification
            // and then sleep for good.
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(BlockingPool, GrowsOnDemandUpToItsSize) {
    Watchdog w;
    // The 10s keep-alive is far longer than the test should take, so threads that have finished
    // their job are still counted below.
    BlockingPool pool(BlockingPoolOptions{4, 10s, {}, {}});
    // Four jobs that each wait for the other three can only finish on four threads.
    std::latch all_running(4);
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < 4; ++i) {
        hs.push_back(pool.spawn([&all_running, i] {
            all_running.arrive_and_wait();
            return i;
        }));
    }
    for (int i = 0; i < 4; ++i) {
        auto r = hs[i].join_blocking();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, i);
    }
    EXPECT_EQ(pool.thread_count(), 4u);

    // Beyond the size, jobs wait for a thread instead of starting new ones.
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::vector<JoinHandle<void>> more;
    for (int i = 0; i < 12; ++i) {
        more.push_back(pool.spawn([&] {
            const int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless another job has put it higher; a failed exchange reloads
            // seen, and the loop ends once seen is at least now.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            gate.wait();
            --running;
        }));
    }
    ASSERT_TRUE(eventually([&] { return running.load() == 4; }));
    // Twelve jobs with four threads held at the gate leave eight queued.
    EXPECT_EQ(pool.queued_count(), 8u);
    gate.release();
    for (auto& h : more) EXPECT_TRUE(h.join_blocking().has_value());
    EXPECT_EQ(peak.load(), 4);
    EXPECT_EQ(pool.thread_count(), 4u);
}

// Per thread, so the stop hook can tell whether the start hook ran on the same thread.
thread_local bool tl_started = false;

TEST(BlockingPool, IdleThreadsRetireAndHooksRunOnEachThread) {
    Watchdog w;
    std::atomic<int> starts{0};
    std::atomic<int> stops_on_started_thread{0};
    std::atomic<int> stops{0};
    BlockingPoolOptions options;
    options.max_threads = 8;
    options.keep_alive = 20ms;
    options.on_thread_start = [&] {
        tl_started = true;
        ++starts;
    };
    options.on_thread_stop = [&] {
        if (tl_started) ++stops_on_started_thread;
        tl_started = false;
        ++stops;
    };
    BlockingPool pool(std::move(options));
    // No job can end until three have arrived, which forces three threads; quick jobs could have
    // shared one.
    std::latch together(3);
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 3; ++i) hs.push_back(pool.spawn([&] { together.arrive_and_wait(); }));
    for (auto& h : hs) EXPECT_TRUE(h.join_blocking().has_value());
    EXPECT_EQ(starts.load(), 3);
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    EXPECT_EQ(stops.load(), 3);

    // A later job starts a fresh thread; shutdown stops it.
    EXPECT_EQ(pool.spawn([] { return 5; }).join_blocking().value(), 5);
    // The thread may already have retired after 20ms; either way the counts must reach four once
    // shutdown returns.
    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_EQ(starts.load(), 4);
    EXPECT_EQ(stops.load(), 4);
    EXPECT_EQ(stops_on_started_thread.load(), 4);
}

TEST(BlockingPool, ThrowingJobIsReportedAsPanicked) {
    Watchdog w;
    BlockingPool pool;
    auto r = pool.spawn([]() -> int { throw std::runtime_error("disk on fire"); }).join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::Panicked);
    EXPECT_EQ(r.error().message(), "task panicked: disk on fire");
}

TEST(BlockingPool, ShutdownDropsQueuedJobsAndWaitsForRunningOnes) {
    Watchdog w;
    BlockingPool pool(BlockingPoolOptions{1, 10s, {}, {}});
    Gate gate;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto running = pool.spawn([&] {
        started = true;
        gate.wait();
        finished = true;
    });
    auto queued = pool.spawn([] { return 1; });
    // Without this wait, shutdown could find the first job still queued and drop it.
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    std::thread stopper([&] { pool.shutdown(); });
    auto q = queued.join_blocking();  // dropped by shutdown before the wait
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind, TaskErrorKind::Cancelled);
    // The gate is still shut here, so the queued job's outcome arrived without waiting for the
    // running one.
    EXPECT_FALSE(finished.load());
    gate.release();
    stopper.join();
    EXPECT_TRUE(finished.load());  // shutdown returned only after the running job
    EXPECT_TRUE(running.join_blocking().has_value());

    // Spawning after shutdown still gives a handle, whose join reports Cancelled instead of
    // hanging.
    auto late = pool.spawn([] { return 2; }).join_blocking();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, TaskErrorKind::Cancelled);
}

// --- awaiting pool work from tasks ---------------------------------------------

Task<bool> join_times_out(JoinHandle<int> h) {
    auto bounded = with_timeout(5ms, h.join());
    auto r = co_await std::move(bounded);
    // An empty result means that the timeout won.
    co_return !r.has_value();
}

Task<int> join_value(JoinHandle<int> h) {
    auto r = co_await h.join();
    co_return r ? *r : -1;
}

Task<void> join_forever(JoinHandle<int> h, std::atomic<bool>& resumed) {
    auto r = co_await h.join();
    // Reached only if the join returns normally; cancellation leaves the coroutine at the
    // co_await.
    resumed = true;
    (void)r;
}

TEST(BlockingPool, CancelledWaiterIsSafeWhenTheWorkFinishesLater) {
    Watchdog w;
    Runtime rt = testing::make_runtime(2);
    auto handle = rt.handle();
    Gate gate;
    std::atomic<bool> done{false};
    auto job = handle.spawn_blocking([&] {
        gate.wait();
        done = true;
        return 99;
    });

    // A join that loses to a timeout, and a joining task that is aborted: both leave
    // before the work ends.
    auto timed = handle.block_on(join_times_out(job));
    ASSERT_TRUE(timed.has_value());
    EXPECT_TRUE(*timed);
    std::atomic<bool> resumed{false};
    // The copied handle refers to the same job, so aborting this waiter cancels the waiting and
    // not the work.
    auto waiter = handle.spawn(join_forever(job, resumed));
    waiter.abort();
    auto w_out = waiter.join_blocking();
    ASSERT_FALSE(w_out.has_value());
    EXPECT_EQ(w_out.error().kind, TaskErrorKind::Cancelled);

    gate.release();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_FALSE(resumed.load());
    // The result stayed in place for a join that does wait.
    auto v = handle.block_on(join_value(job));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 99);
}

}  // namespace
}  // namespace corvane::runtime
