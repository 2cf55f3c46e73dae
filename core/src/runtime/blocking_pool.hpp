#pragma once
// The pool for blocking work (Python handlers, file reads, name lookups).
//
// Threads are started on demand, up to max_threads: a job that finds no idle thread
// gets a new one while the pool is below its size, and waits in FIFO order otherwise.
// A thread that stays idle for keep_alive retires. Each thread runs on_thread_start
// before its first job and on_thread_stop after its last one, on itself (the Python
// layer keeps one thread state per pool thread that way).
//
// shutdown() drops the jobs that have not started (their handles report
// TaskError::cancelled()) and waits for the running ones and for every thread,
// hooks included. Jobs reach tasks only through their result; a job's callable is
// destroyed on the thread that ran it, or on the thread that drops it.

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace corvane::runtime {

struct BlockingPoolOptions {
    std::size_t max_threads = 512;
    Duration keep_alive = std::chrono::seconds(10);
    std::function<void()> on_thread_start;
    std::function<void()> on_thread_stop;
};

namespace detail {
struct PoolShared;

struct PoolJob {
    virtual ~PoolJob() = default;
    virtual void run() noexcept = 0;
};

template <class F, class R>
class BlockingJob final : public PoolJob {
public:
    BlockingJob(F f, std::shared_ptr<JoinState<R>> st) : f_(std::move(f)), st_(std::move(st)) {}
    ~BlockingJob() override {
        if (!ran_) st_->finish(err(TaskError::cancelled()));
    }

    void run() noexcept override {
        ran_ = true;
        try {
            if constexpr (std::is_void_v<R>) {
                f_();
                st_->finish(Result<void, TaskError>{});
            } else {
                st_->finish(f_());
            }
        } catch (...) {
            st_->finish(err(TaskError::panicked(current_exception_text())));
        }
    }

private:
    F f_;
    std::shared_ptr<JoinState<R>> st_;
    bool ran_ = false;
};
}  // namespace detail

class BlockingPool {
public:
    explicit BlockingPool(BlockingPoolOptions options = {});
    ~BlockingPool();  // shutdown()
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs f() on a pool thread. An exception out of f becomes TaskError::panicked.
    template <class F>
    JoinHandle<std::invoke_result_t<std::decay_t<F>&>> spawn(F&& f) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto st = std::make_shared<detail::JoinState<R>>();
        submit(std::make_unique<detail::BlockingJob<std::decay_t<F>, R>>(std::forward<F>(f), st));
        return JoinHandle<R>(std::move(st));
    }

    // Idempotent. Must not run on a thread of this pool for the wait to be complete:
    // from one of them it waits for every other thread only.
    void shutdown() noexcept;

    std::size_t thread_count() const;  // threads alive (starting, busy, idle)
    std::size_t idle_count() const;
    std::size_t queued_count() const;  // jobs waiting for a thread
    bool on_pool_thread() const noexcept;

private:
    void submit(std::unique_ptr<detail::PoolJob> job);
    std::shared_ptr<detail::PoolShared> shared_;
};

}  // namespace corvane::runtime
