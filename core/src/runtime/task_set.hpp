#pragma once
// A set of tasks spawned on one runtime: insert, wait for the next to finish under a
// deadline, abort all.
//
// A task leaves the set as soon as it finishes, so a long-lived set holds only the
// tasks still running. Outcomes are kept for join_next_until only from its first call
// on; tasks that finished before that leave without a trace (a server collects them
// this way while it accepts, and starts collecting when it drains). Dropping the set
// aborts the tasks still in it.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace corvane::runtime {

namespace detail {
struct TaskSetState;
}

enum class TaskSetNextKind : std::uint8_t {
    Empty,      // no task left and no outcome pending
    TimedOut,   // the deadline passed first
    Finished,   // a task returned
    Cancelled,  // a task was aborted or dropped by its runtime
    Panicked,   // a task ended by throwing; `detail` holds the text
};

struct TaskSetNext {
    TaskSetNextKind kind = TaskSetNextKind::Empty;
    std::string detail;
};

class TaskSet {
public:
    explicit TaskSet(RuntimeHandle runtime);
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&&) = delete;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet();  // abort_all()

    // Spawns the task on the runtime and keeps it in the set while it runs.
    void spawn(Task<void> task);
    // As spawn, on worker `worker` of the runtime (see RuntimeHandle::spawn_on).
    void spawn_on(std::size_t worker, Task<void> task);
    // As spawn_on, for a task that may cut itself short: `make(SelfAbort)` returns the
    // task (see SelfAbort).
    template <class Make>
    void spawn_on_cuttable(std::size_t worker, Make&& make) {
        auto st = new_task_state();
        Task<void> task = std::forward<Make>(make)(SelfAbort(st.get()));
        spawn_state_on(worker, std::move(task), std::move(st));
    }
    // Tasks still running.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // The outcome of the next task to finish (or of one that finished since the
    // previous call), Empty when the set has nothing left, TimedOut at the deadline.
    Task<TaskSetNext> join_next_until(Deadline deadline);
    // Requests the abort of every task in the set; they leave it as they end.
    void abort_all();

private:
    std::shared_ptr<detail::JoinState<void>> new_task_state();
    void spawn_state_on(std::size_t worker, Task<void> task,
                        std::shared_ptr<detail::JoinState<void>> st);

    RuntimeHandle runtime_;
    std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace corvane::runtime
