#pragma once
// Spawned work and its outcome: TaskError and JoinHandle.
//
// A JoinHandle is the spawner's side of a task (on the runtime's workers) or of a job
// on the blocking pool. It can be awaited from a coroutine (cancellable: a cancelled
// join leaves the task running and its result in place), waited for from a plain
// thread, and, for tasks, aborted.
//
// Cancellation follows Asio: a cancelled wait anywhere in this layer throws
// system_error(operation_aborted), so an aborted task unwinds from the wait it was
// in. The task wrapper turns that into TaskError::cancelled(). Dropping a handle detaches the work; nothing of it
// is freed while the work still refers to it.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/asio.hpp"
#include "runtime/gate.hpp"
#include "runtime/time.hpp"
#include "runtime/wait_list.hpp"
#include "util/result.hpp"

namespace corvane::runtime {

enum class TaskErrorKind : std::uint8_t {
    Panicked,     // the work ended by throwing
    Cancelled,    // aborted, or dropped by a runtime that was disposed of
    Refused,      // the operation cannot be done here (e.g. blocking a worker thread)
    Interrupted,  // a blocked wait was given up by its poll callback
};

struct TaskError {
    TaskErrorKind kind = TaskErrorKind::Cancelled;
    std::string detail;  // what() of a panic, the reason of a refusal

    // "task panicked: {detail}", "task was cancelled", the refusal's reason,
    // "wait interrupted".
    std::string message() const;

    static TaskError cancelled() { return {TaskErrorKind::Cancelled, {}}; }
    static TaskError panicked(std::string what) {
        return {TaskErrorKind::Panicked, std::move(what)};
    }
    static TaskError refused(std::string why) { return {TaskErrorKind::Refused, std::move(why)}; }

    friend bool operator==(const TaskError&, const TaskError&) = default;
};

namespace detail {

// The text of the exception in flight, for TaskError::panicked.
std::string current_exception_text();

// What a task and its handles share.
struct JoinControl : std::enable_shared_from_this<JoinControl> {
    std::mutex mutex;
    bool done = false;          // an outcome was stored
    bool taken = false;         // and handed out
    WaitList joiners;           // coroutines awaiting the outcome
    // Plain threads awaiting it. Made by the first such thread: most tasks are only
    // awaited by coroutines or collected by a set, and need none all their life.
    std::unique_ptr<std::condition_variable> cv;
    std::condition_variable& blocking_cv() {  // mutex held
        if (!cv) cv = std::make_unique<std::condition_variable>();
        return *cv;
    }
    // Run once after the outcome is stored, unlocked.
    std::function<void(JoinControl&)> on_done;
    // Links of the TaskSet the task runs in (under the set's mutex), so that a set
    // needs no allocation of its own per task.
    JoinControl* set_prev = nullptr;
    JoinControl* set_next = nullptr;
    bool in_set = false;

    // Tasks only: the task's context while its frame lives (cleared when the frame
    // goes, so it is never used after the io_context), the gate of its runtime, and
    // the cancellation signal bound to the task (emitted on its thread only).
    asio::io_context* context = nullptr;
    std::shared_ptr<LifeGate> gate;
    asio::cancellation_signal signal;
    bool body_done = false;       // task's thread only: the body has returned or thrown
    bool abort_requested = false;  // under mutex

    void abort();
    // abort() from the task's own thread: the signal is emitted at once.
    void abort_here();
    bool is_done();
};

template <class T>
struct JoinState : JoinControl {
    std::optional<Result<T, TaskError>> outcome;

    void finish(Result<T, TaskError> r) {
        std::function<void(JoinControl&)> hook;
        {
            std::lock_guard lock(mutex);
            if (done) return;
            outcome.emplace(std::move(r));
            done = true;
            joiners.wake_all(0);
            if (cv) cv->notify_all();
            hook = std::move(on_done);
        }
        if (hook) hook(*this);
    }

    // Mutex held, done set: hands the outcome out once.
    Result<T, TaskError> take_locked() {
        if (taken || !outcome) return err(TaskError::refused("task result already taken"));
        taken = true;
        Result<T, TaskError> r = std::move(*outcome);
        outcome.reset();
        return r;
    }
};

// A parameter of the spawned coroutine, so it lives exactly as long as the frame,
// whether or not the frame ever ran: drops the executor and reports a frame that went
// without an outcome as cancelled.
template <class T>
class FrameGuard {
public:
    explicit FrameGuard(std::shared_ptr<JoinState<T>> st) : st_(std::move(st)) {}
    FrameGuard(FrameGuard&& other) noexcept = default;
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;
    FrameGuard& operator=(FrameGuard&&) = delete;
    ~FrameGuard() {
        if (!st_) return;
        {
            std::lock_guard lock(st_->mutex);
            st_->context = nullptr;
        }
        st_->finish(err(TaskError::cancelled()));
    }

private:
    std::shared_ptr<JoinState<T>> st_;
};

// What a body that threw ends with: cancelled when it unwound from an abort, else a
// panic.
TaskError thrown_outcome(JoinControl& control, const std::exception_ptr& thrown);

// The spawned coroutine around a task's body. Its frame lasts as long as the task, so
// it keeps to the body, the guard and what a body that threw leaves.
template <class T>
Task<void> run_spawned(Task<T> body, std::shared_ptr<JoinState<T>> st, FrameGuard<T> guard) {
    (void)guard;
    std::exception_ptr thrown;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(body);
        } catch (...) {
            thrown = std::current_exception();
        }
        st->body_done = true;
        if (thrown) st->finish(err(thrown_outcome(*st, thrown)));
        else st->finish(Result<void, TaskError>{});
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(body));
        } catch (...) {
            thrown = std::current_exception();
        }
        st->body_done = true;
        if (thrown) st->finish(err(thrown_outcome(*st, thrown)));
        else st->finish(std::move(*value));
    }
}

template <class T>
Task<Result<T, TaskError>> join_async(std::shared_ptr<JoinState<T>> st) {
    JoinState<T>& s = *st;
    auto ready = [&s] { return s.done; };
    co_await wait_until_ready(s.mutex, s.joiners, ready);
    std::lock_guard lock(s.mutex);
    co_return s.take_locked();
}

}  // namespace detail

// Lets a task cut itself short from its own thread: called from a callback of the
// task's (a timer's, say) while its body runs, it cancels the task as JoinHandle::abort()
// would, at once rather than through a post. Made by TaskSet::spawn_on_cuttable.
class SelfAbort {
public:
    SelfAbort() = default;
    explicit SelfAbort(detail::JoinControl* control) noexcept : control_(control) {}
    void operator()() const;

private:
    // The task's state outlives its body's frames, which hold this.
    detail::JoinControl* control_ = nullptr;
};

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

    bool valid() const noexcept { return st_ != nullptr; }

    // The outcome, once (a later join gets TaskErrorKind::Refused). A cancelled join
    // throws operation_aborted and leaves the outcome for a later join.
    Task<Result<T, TaskError>> join() const { return detail::join_async(st_); }

    // Blocks the calling thread until the outcome is there; refused on a runtime
    // worker thread.
    Result<T, TaskError> join_blocking() const {
        if (detail::on_worker_thread()) {
            return err(TaskError::refused("cannot block a runtime worker thread"));
        }
        std::unique_lock lock(st_->mutex);
        st_->blocking_cv().wait(lock, [this] { return st_->done; });
        return st_->take_locked();
    }

    // As join_blocking, giving up after `d` (nullopt then).
    std::optional<Result<T, TaskError>> join_blocking_for(Duration d) const {
        if (detail::on_worker_thread()) {
            return Result<T, TaskError>(
                err(TaskError::refused("cannot block a runtime worker thread")));
        }
        std::unique_lock lock(st_->mutex);
        if (!st_->blocking_cv().wait_until(lock, deadline_after(d), [this] { return st_->done; })) {
            return std::nullopt;
        }
        return st_->take_locked();
    }

    // Requests the task's termination: its pending operation is cancelled and every
    // later co_await in it throws, so it ends at its next suspension point with
    // TaskError::cancelled() (unless it finishes first). Blocking-pool jobs cannot be
    // aborted; this does nothing for them or for a finished task.
    void abort() const {
        if (st_) st_->abort();
    }

    bool is_finished() const { return st_ && st_->is_done(); }

private:
    std::shared_ptr<detail::JoinState<T>> st_;
};

}  // namespace corvane::runtime
