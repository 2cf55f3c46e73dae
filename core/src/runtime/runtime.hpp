#pragma once
// The multi-threaded runtime: one io_context per worker thread (one worker per
// processor), plus a BlockingPool.
//
// Each worker runs its own io_context alone, so its queue, its epoll set and its
// timers are never shared: no lock is contended and no worker wakes another for work
// that it could run itself. A task runs where it was spawned: `spawn` picks the
// workers in turn, `spawn_on` names one (a socket's task belongs on the worker whose
// context holds the socket). A task runs on its worker's one thread, so it runs one
// handler at a time and everything it races or cancels stays there, without a strand.
// A plain thread can block on one awaitable (never a worker: refused).
//
// dispose(): stops the workers (tasks stop where they are), drops every remaining
// task (their frames are destroyed, releasing what they hold; their handles report
// TaskError::cancelled(), which also frees plain threads blocked on them), then waits
// without a time limit for the blocking pool's running jobs and threads. Called on
// one of the runtime's own threads it cannot wait for itself: the disposal is then
// handed to a thread of its own and dispose() returns at once. After disposal,
// spawns are dropped (their handles report cancelled) and blocking work is refused.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/gate.hpp"
#include "runtime/task.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace corvane::runtime {

struct RuntimeOptions {
    std::size_t worker_threads = 0;  // 0: one per CPU the process may run on
    BlockingPoolOptions blocking;
};

namespace detail {

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
public:
    RuntimeCore(std::size_t workers, BlockingPoolOptions blocking);
    ~RuntimeCore();
    RuntimeCore(const RuntimeCore&) = delete;
    RuntimeCore& operator=(const RuntimeCore&) = delete;

    Result<void, IoError> start();
    void dispose() noexcept;

    static constexpr std::size_t kAnyWorker = static_cast<std::size_t>(-1);

    // Runs f(io_context&) with worker `worker`'s context (kAnyWorker: the next in
    // turn) if the contexts are still alive, inside the gate.
    template <class F>
    bool with_context(std::size_t worker, F&& f) {
        if (!gate_->enter()) return false;
        struct Leave {
            LifeGate& g;
            ~Leave() { g.leave(); }
        } leave{*gate_};
        f(context(worker == kAnyWorker ? next_worker() : worker % workers_.size()));
        return true;
    }
    template <class F>
    bool with_context(F&& f) {
        return with_context(kAnyWorker, std::forward<F>(f));
    }

    const std::shared_ptr<LifeGate>& gate() const noexcept { return gate_; }
    BlockingPool& pool() noexcept { return *pool_; }
    bool is_disposed() const noexcept { return !gate_->is_open(); }
    // The calling thread is a worker or a pool thread of this runtime.
    bool owns_current_thread() const noexcept;
    std::size_t worker_count() const noexcept { return worker_count_; }
    // Round robin over the workers.
    std::size_t next_worker() noexcept {
        return next_.value.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    }

    static RuntimeCore* current_worker() noexcept;
    static RuntimeCore* current_pool() noexcept;
    // The index of the calling worker thread (meaningful when current_worker() is set).
    static std::size_t current_worker_index() noexcept;

private:
    // An io_context whose services can be shut down apart from its destruction:
    // disposal first shuts every worker's context down, then destroys them, so a
    // handler of one context that owns a socket of another never outlives it.
    class WorkerContext : public asio::io_context {
    public:
        WorkerContext() : asio::io_context(1) {}  // run by exactly one thread
        void shutdown_services() { shutdown(); }
    };
    struct Worker {
        std::optional<WorkerContext> ctx;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
        std::thread thread;
    };
    struct alignas(64) Counter {
        std::atomic<std::size_t> value{0};
    };

    asio::io_context& context(std::size_t i) noexcept { return *workers_[i]->ctx; }
    void dispose_here() noexcept;

    std::size_t worker_count_;
    std::shared_ptr<LifeGate> gate_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::unique_ptr<BlockingPool> pool_;
    std::once_flag dispose_once_;
    Counter next_;
};

// co_spawn's completion handler. It keeps the state, and with it the signal that
// co_spawn hooks the task's cancellation into, alive until co_spawn is done with it.
// It has no associated executor on purpose: co_spawn then stores no executor in that
// signal (which may outlive the io_context) and emits inline; abort() already emits
// on the task's executor.
template <class T>
struct SpawnCompletion {
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return keep->signal.slot(); }
    void operator()(std::exception_ptr) const noexcept {}
    std::shared_ptr<JoinState<T>> keep;
};

template <class T>
void spawn_task(RuntimeCore* core, Task<T> task, const std::shared_ptr<JoinState<T>>& st,
                std::size_t worker = RuntimeCore::kAnyWorker) {
    const bool started = core != nullptr && core->with_context(worker, [&](asio::io_context& ctx) {
        // The context has one thread, so the task needs no strand of its own: its
        // handlers, and the aborts posted to it, already run one at a time.
        asio::any_io_executor ex = ctx.get_executor();
        {
            std::lock_guard lock(st->mutex);
            st->context = &ctx;
            st->gate = core->gate();
        }
        asio::co_spawn(ex, run_spawned<T>(std::move(task), st, FrameGuard<T>(st)),
                       SpawnCompletion<T>{st});
    });
    if (!started) st->finish(err(TaskError::cancelled()));
}

}  // namespace detail

class TaskSet;

class RuntimeHandle {
public:
    RuntimeHandle() = default;  // refers to no runtime: spawns are dropped
    explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

    // The runtime whose worker or blocking-pool thread runs the caller, if any.
    static std::optional<RuntimeHandle> current();

    bool valid() const noexcept { return core_ != nullptr; }
    bool is_disposed() const noexcept { return !core_ || core_->is_disposed(); }
    // The caller runs on a worker or a blocking-pool thread of this runtime (where a
    // stop must not wait for the runtime: dispose() hands itself to another thread).
    bool is_own_thread() const noexcept { return core_ && core_->owns_current_thread(); }

    // Spawns the task on the workers in turn.
    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        return spawn_on(detail::RuntimeCore::kAnyWorker, std::move(task));
    }
    // Spawns the task on worker `worker` (modulo the worker count).
    template <class T>
    JoinHandle<T> spawn_on(std::size_t worker, Task<T> task) const {
        auto st = std::make_shared<detail::JoinState<T>>();
        detail::spawn_task(core_.get(), std::move(task), st, worker);
        return JoinHandle<T>(std::move(st));
    }
    void spawn_detached(Task<void> task) const { (void)spawn(std::move(task)); }

    // Runs f() on the blocking pool (cancelled at once on a disposed runtime).
    template <class F>
    JoinHandle<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(F&& f) const {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        if (!core_) {
            auto st = std::make_shared<detail::JoinState<R>>();
            st->finish(err(TaskError::cancelled()));
            return JoinHandle<R>(std::move(st));
        }
        return core_->pool().spawn(std::forward<F>(f));
    }

    // Blocks the calling thread until the task ends. Refused on a worker thread of
    // any runtime; TaskError::cancelled() when the runtime is disposed of meanwhile.
    template <class T>
    Result<T, TaskError> block_on(Task<T> task) const {
        if (detail::on_worker_thread()) {
            return err(TaskError::refused("cannot block a runtime worker thread"));
        }
        return spawn(std::move(task)).join_blocking();
    }

    // As block_on, but calls poll() every `interval` while waiting; when it returns
    // true the task is aborted and TaskErrorKind::Interrupted returned at once (the
    // Python layer checks for signals this way).
    template <class T, class Poll>
    Result<T, TaskError> block_on(Task<T> task, Duration interval, Poll&& poll) const {
        if (detail::on_worker_thread()) {
            return err(TaskError::refused("cannot block a runtime worker thread"));
        }
        JoinHandle<T> h = spawn(std::move(task));
        for (;;) {
            if (auto r = h.join_blocking_for(interval)) return std::move(*r);
            if (poll()) {
                h.abort();
                return err(TaskError{TaskErrorKind::Interrupted, {}});
            }
        }
    }

    // An io_context's executor, for I/O objects: the calling worker's when it is one
    // of this runtime's, else the first worker's. Valid while the runtime is not
    // disposed of.
    asio::any_io_executor executor() const;
    // Worker `worker`'s (modulo the worker count).
    asio::any_io_executor executor_of(std::size_t worker) const;
    // The calling thread's worker index when it is a worker of this runtime.
    std::optional<std::size_t> current_worker() const noexcept;
    // The next worker in turn, for placing a socket and its task together.
    std::size_t next_worker() const noexcept { return core_ ? core_->next_worker() : 0; }
    std::size_t worker_count() const noexcept { return core_ ? core_->worker_count() : 0; }
    BlockingPool* blocking_pool() const noexcept { return core_ ? &core_->pool() : nullptr; }

private:
    friend class TaskSet;
    std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
public:
    static Result<Runtime, IoError> create(RuntimeOptions options = {});

    Runtime(Runtime&& other) noexcept = default;
    Runtime& operator=(Runtime&& other) noexcept;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // dispose()

    RuntimeHandle handle() const { return RuntimeHandle(core_); }
    void dispose() noexcept;

    template <class T>
    Result<T, TaskError> block_on(Task<T> task) const {
        return handle().block_on(std::move(task));
    }

private:
    explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace corvane::runtime
