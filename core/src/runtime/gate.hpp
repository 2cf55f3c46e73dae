#pragma once
// The gate through which code outside a runtime's workers reaches its io_context.
//
// Threads that are not workers (the blocking pool, Python threads, a disposer) touch
// the io_context only inside the gate: to spawn a task, to post an abort, or to end a
// parked coroutine's timer wait. Disposal closes the gate and waits for the threads
// inside to leave before it destroys the io_context, so nothing touches the context
// while it is being torn down. Entering never blocks: the work done inside is a few
// calls into Asio.

#include <atomic>
#include <cstdint>

namespace corvane::runtime::detail {

class LifeGate {
public:
    bool enter() noexcept {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst)) {
            inside_.fetch_sub(1, std::memory_order_seq_cst);
            return false;
        }
        return true;
    }
    void leave() noexcept { inside_.fetch_sub(1, std::memory_order_seq_cst); }
    // Closes the gate and waits until nobody is inside.
    void close() noexcept;
    bool is_open() const noexcept { return !closed_.load(std::memory_order_seq_cst); }

private:
    std::atomic<std::int64_t> inside_{0};
    std::atomic<bool> closed_{false};
};

// The gate of the runtime whose worker runs the calling thread, or null.
LifeGate* current_worker_gate() noexcept;
// True on a worker thread of any runtime.
bool on_worker_thread() noexcept;

}  // namespace corvane::runtime::detail
