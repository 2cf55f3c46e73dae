#pragma once
// HandlerThreads: the Python threads of one handler server.
//
// A fixed bound of threads (made on demand, kept for the server's life), each with a
// PyThreadState of its own for its whole life. The bound is the callback permits: a
// handler runs only on one of these threads, so no more run at once, abandoned ones
// included, and a call waiting for a thread waits in the queue, occupying none.
// Requests reach them through one queue:
//
// - One thread at a time drains the queue: it takes the GIL once and keeps it while
//   jobs are queued, running them one after another (a batch per wake-up).
// - A drainer that finds the queue empty gives the GIL back and spins for a moment
//   before it parks, so a steady stream of requests finds it awake.
// - While a thread drains, another one watches it: when jobs are queued and the
//   drainer has started none for a tick (its handler blocks: sleeps, waits for I/O,
//   reads a body), the watcher drains next to it. So blocking handlers run side by
//   side up to the bound, and a fast stream never wakes a second thread per request.
// - A finished job completes its waiter on the I/O side with one post to its strand.
//
// The queue's mutex is held only to push or pop; no thread holding it waits for the
// GIL. Threads end once the set is closed and the queue is empty; nobody joins them:
// waiters watch `running()` (so a wait can be bounded, interrupted or abandoned) and
// a thread still in a handler finishes on its own, holding the shared state.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "py/python.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "server/request.hpp"
#include "server/service.hpp"

namespace corvane::native {

class HandlerSlot;

// Where a call's result goes, and whether its handler has started: a call given up
// (its future dropped at the handler timeout) before a thread took it never reaches
// Python.
struct CallState : runtime::detail::JoinState<server::ServiceResult> {
    enum Stage : int { Queued, Started, GivenUp };
    std::atomic<int> stage{Queued};

    // The caller's side, when it stops waiting: true when the handler never started.
    bool give_up() noexcept {
        int expected = Queued;
        return stage.compare_exchange_strong(expected, GivenUp, std::memory_order_acq_rel);
    }
    // A handler thread's side: false when the caller gave up first.
    bool start() noexcept {
        int expected = Queued;
        return stage.compare_exchange_strong(expected, Started, std::memory_order_acq_rel);
    }
};

// One handler call: the request and where its result goes.
struct HandlerJob {
    std::shared_ptr<HandlerSlot> handler;
    PyRequest request;
    std::shared_ptr<CallState> done;
};

class HandlerThreads {
public:
    // Threads of `interp` carrying `owner` (see current_pool_owner); at most
    // `max_threads` of them.
    HandlerThreads(PyInterpreterState* interp, std::size_t max_threads, std::uint64_t owner);
    ~HandlerThreads();  // close(); waits for nothing
    HandlerThreads(const HandlerThreads&) = delete;
    HandlerThreads& operator=(const HandlerThreads&) = delete;

    // Queues the job; never blocks. On a closed set the job fails at once.
    void submit(HandlerJob job);
    // No more jobs; the threads end once the queued ones have run.
    void close() noexcept;
    // Threads alive (running a handler, watching, parked or ending).
    std::size_t running() const noexcept;
    // Blocks (no GIL needed, none taken) until no thread is alive or `d` passed;
    // true when none is.
    bool wait_ended_for(runtime::Duration d) const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The `owner` of the handler threads that run the caller; 0 on any other thread. A
// handler that stops its own server is recognised by it.
std::uint64_t current_pool_owner() noexcept;

}  // namespace corvane::native
