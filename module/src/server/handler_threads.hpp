#pragma once
// HandlerThreads: the Python threads of one handler server.
//
// Threads made on demand and kept for the server's life, each with a PyThreadState of
// its own for its whole life. Two bounds:
//
// - Permits (`max_python_callbacks`): a call takes one when a thread starts its
//   handler and gives it back when the handler returns or when its caller gives up
//   on it (the 504 at the handler timeout), whichever comes first. An abandoned
//   handler runs on to its end on its thread without a permit.
// - Threads: at most `max_threads`, the permits plus an allowance for abandoned
//   handlers. Only when abandoned handlers fill that allowance does a call with a
//   free permit wait for a thread.
//
// A call waiting for either waits in the queue, occupying no thread. Requests reach
// the threads through that one queue:
//
// - One thread at a time drains the queue: it takes the GIL once and keeps it while
//   jobs are queued, running them one after another (a batch per wake-up).
// - A drainer that finds the queue empty gives the GIL back and stays awake for a
//   moment before it parks, so a steady stream of requests finds it awake.
// - While a thread drains, another one watches it: when jobs are queued and the
//   drainer has started none for a tick (its handler blocks: sleeps, waits for I/O,
//   reads a body), the watcher drains next to it. So blocking handlers run side by
//   side up to the permits, and a fast stream never wakes a second thread per
//   request. A permit given back at a 504 wakes the watcher (or summons a thread) for
//   the same reason: the drainer may be the thread still in the abandoned handler.
// - A finished job goes to its worker's ResultBox: one post for a run of results.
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
class ResultBox;

// Where a call's result goes, and who gives its permit back: a call given up (its
// future dropped at the handler timeout) before a thread took it never reaches
// Python; one given up while its handler runs returns its permit at once.
struct CallState : runtime::detail::JoinState<server::ServiceResult> {
    enum Stage : int { Queued, Started, GivenUp, Abandoned, Returned };
    std::atomic<int> stage{Queued};

    // A handler thread's side, taking the call: false when the caller gave up first.
    bool start() noexcept { return move(Queued, Started); }
    // A handler thread's side, after the handler: true when the permit is still its
    // to give back (the caller did not abandon the call meanwhile).
    bool returned() noexcept { return move(Started, Returned); }
    // The caller's side, when it stops waiting: true when it abandoned a running
    // handler, and so gives its permit back.
    bool give_up() noexcept { return !move(Queued, GivenUp) && move(Started, Abandoned); }

private:
    bool move(int from, int to) noexcept {
        return stage.compare_exchange_strong(from, to, std::memory_order_acq_rel);
    }
};

// One handler call: the request and where its result goes (through `box` to the
// caller's worker; without a box it completes on the handler thread).
struct HandlerJob {
    std::shared_ptr<HandlerSlot> handler;
    PyRequest request;
    std::shared_ptr<CallState> done;
    std::shared_ptr<ResultBox> box;
};

class HandlerThreads {
public:
    // Threads of `interp` carrying `owner` (see current_pool_owner); `permits`
    // handlers with a permit at once, on at most `max_threads` threads.
    HandlerThreads(PyInterpreterState* interp, std::size_t permits, std::size_t max_threads,
                   std::uint64_t owner);
    ~HandlerThreads();  // close(); waits for nothing
    HandlerThreads(const HandlerThreads&) = delete;
    HandlerThreads& operator=(const HandlerThreads&) = delete;

    // Queues the job; never blocks. On a closed set the job fails at once.
    void submit(HandlerJob job);
    // The caller stops waiting for `call`: unrun, it never will run; running, its
    // permit comes back now. Never blocks on Python.
    void give_up(CallState& call) noexcept;
    // No more jobs; the threads end once the queued ones have run.
    void close() noexcept;
    // Called once on each I/O worker thread that queues jobs here: on one CPU it is
    // scheduled as the handler threads are (see run_as_batch_thread).
    void adopt_worker() const noexcept;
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
