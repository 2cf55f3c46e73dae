#pragma once
// The state behind a _native.Server and the locks of its slots.
//
// The configuration is fixed; the slots (handle, runtime, addr, handler) each have
// their own mutex, taken in the order handle, runtime, then handler or addr. Whoever
// holds `handle` or `runtime` may be waiting for the server with the GIL released,
// so no member waits for these locks holding the GIL, and every such wait answers
// Ctrl+C (py::Waiting).
//
// A process forked after the start inherits the state but none of its threads: such
// a state is inert there (inherited()); nothing of it is touched, stopped or freed.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "py/wait.hpp"
#include "runtime/runtime.hpp"
#include "server/handle.hpp"
#include "server/handler_threads.hpp"
#include "server/server_config.hpp"

namespace corvane::native {

// A runtime, the handler threads (none without a handler) and the token they carry.
struct RunningRuntime {
    runtime::Runtime runtime;
    std::uint64_t owner;
    std::shared_ptr<HandlerThreads> threads;

    // Whether the caller runs on one of this server's handler threads.
    bool is_own_thread() const noexcept;
    // Disposes of the runtime (dropping what tasks are left) and closes the handler
    // threads; waits for the pool's blocking jobs, not for the handlers.
    void dispose() noexcept;
    // Waits until every handler thread has ended (its handler returned), at most
    // `bound` when given. GIL held on entry; released for the wait.
    py::WaitEnd wait_for_handlers(py::Signals mode,
                                  std::optional<runtime::Duration> bound) const;
};

struct ServerState {
    explicit ServerState(ServerConfig c) : config(std::move(c)) {}
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;
    ~ServerState();

    const ServerConfig config;

    std::timed_mutex handler_mutex;
    py::Ref handler;  // GIL held to touch it

    std::timed_mutex handle_mutex;
    std::optional<server::ServerHandle> handle;

    std::timed_mutex runtime_mutex;
    std::optional<RunningRuntime> runtime;

    std::timed_mutex addr_mutex;
    std::optional<std::string> addr;

    std::atomic<bool> started{false};
    // The process that started the server last; another one is a forked child.
    std::atomic<pid_t> started_pid{0};

    // The owner token of the runtime this object uses (in its slot, or being disposed
    // of under the slot's lock); 0 when none. Read without a lock by handlers.
    std::atomic<std::uint64_t> pool_owner{0};
    // Members that hold `handle` or `runtime` while they wait for the server to drain
    // or for its handlers: what they wait for includes every running handler.
    std::atomic<int> draining{0};

    // Started by another process: this one is a child forked after the start.
    bool inherited() const noexcept;
};

using SlotLock = std::unique_lock<std::timed_mutex>;

// Locks a slot's mutex for a member, waiting without the GIL and answering Ctrl+C
// (the error: the exception is set). With a bound, a lock not had in time comes back
// unowned.
py::Result<SlotLock> lock_slot(std::timed_mutex& m,
                               std::optional<runtime::Duration> bound = std::nullopt);

// Locks `handle` or `runtime` (`m`) for a member. A handler of this server that finds
// the lock held by a member waiting for the drain must not wait for it: that member
// waits for the handler. It gets the lock unowned instead, and behaves as on a server
// that is already stopped (the holder is stopping it).
py::Result<SlotLock> lock_server_slot(ServerState& st, std::timed_mutex& m,
                                      std::optional<runtime::Duration> bound = std::nullopt);

// Marks a member that waits for the drain or the handlers while it holds `handle` or
// `runtime`.
class Draining {
public:
    explicit Draining(ServerState& st) noexcept : st_(st) {
        st_.draining.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Draining() { st_.draining.fetch_sub(1, std::memory_order_acq_rel); }
    Draining(const Draining&) = delete;
    Draining& operator=(const Draining&) = delete;

private:
    ServerState& st_;
};

// Runs `task` on `rt` and blocks the calling thread (its GIL released by `w`) until
// it ends, or until a signal ends `w`'s wait (TaskErrorKind::Interrupted, the task
// aborted).
template <class T>
Result<T, runtime::TaskError> wait_on(const runtime::RuntimeHandle& rt, Task<T> task,
                                      py::Waiting& w) {
    return rt.block_on(std::move(task), py::kSignalPoll, [&w] { return w.interrupted(); });
}

template <class T>
bool interrupted(const Result<T, runtime::TaskError>& r) noexcept {
    return !r && r.error().kind == runtime::TaskErrorKind::Interrupted;
}

// Keeps `value` for good without destroying it: what a forked child inherited of a
// running server refers to threads that do not exist in it.
template <class T>
void leak(T&& value) {
    static_cast<void>(std::make_unique<std::decay_t<T>>(std::forward<T>(value)).release());
}

}  // namespace corvane::native
