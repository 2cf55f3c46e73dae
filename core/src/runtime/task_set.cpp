/*
 * Tracks running tasks in an intrusive list and, once somebody joins, queues how each one ended.
 * Spawning links the task's join state and installs a completion hook; the hook unlinks it,
 * records the outcome and wakes the joiners. One mutex guards the list, the count and the queue.
 */
#include "runtime/task_set.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include "runtime/wait_list.hpp"

namespace corvane::runtime {

namespace detail {

struct TaskSetState {
    std::mutex mutex;
    // The tasks still running, linked through their join states.
    JoinControl* running = nullptr;
    std::size_t running_count = 0;
    // Set by the first join_next to run and never cleared. Until then finished tasks leave no
    // outcome behind, so a set that is never joined does not pile them up.
    bool collecting = false;
    std::deque<TaskSetNext> outcomes;
    WaitList joiners;

    void link(JoinControl& c) {  // mutex held
        c.set_prev = nullptr;
        c.set_next = running;
        if (running != nullptr) running->set_prev = &c;
        running = &c;
        c.in_set = true;
        ++running_count;
    }

    void finished(JoinControl& c) {
        std::lock_guard lock(mutex);
        // Makes a repeated call harmless: a state that has left the list is not unlinked or
        // counted down again.
        if (!c.in_set) return;
        if (c.set_prev != nullptr) c.set_prev->set_next = c.set_next;
        else running = c.set_next;
        if (c.set_next != nullptr) c.set_next->set_prev = c.set_prev;
        c.set_prev = c.set_next = nullptr;
        c.in_set = false;
        --running_count;
        if (collecting) {
            // The cast holds because spawn_state_on, which does the linking, accepts only
            // JoinState<void>.
            auto& st = static_cast<JoinState<void>&>(c);
            TaskSetNext next;
            // The lock order is set, then task. JoinState::finish runs this hook after releasing
            // the task's mutex, so locking it here cannot deadlock with that call.
            std::lock_guard task_lock(st.mutex);
            // An outcome that was already taken is reported as Finished too, since how the task
            // ended can no longer be read.
            if (!st.outcome || st.outcome->has_value()) {
                next.kind = TaskSetNextKind::Finished;
            } else if (st.outcome->error().kind == TaskErrorKind::Panicked) {
                next.kind = TaskSetNextKind::Panicked;
                next.detail = st.outcome->error().detail;
            } else {
                next.kind = TaskSetNextKind::Cancelled;
            }
            outcomes.push_back(std::move(next));
        }
        joiners.wake_all(0);
    }
};

namespace {

Task<TaskSetNext> join_next(std::shared_ptr<TaskSetState> state, Deadline deadline) {
    TaskSetState& s = *state;
    {
        std::lock_guard lock(s.mutex);
        s.collecting = true;
    }
    // An empty set is ready at once, so joining it returns Empty instead of waiting for the
    // deadline.
    auto ready = [&s] { return !s.outcomes.empty() || s.running_count == 0; };
    co_await wait_until_ready(s.mutex, s.joiners, ready, deadline);
    std::lock_guard lock(s.mutex);
    // Queued outcomes come first: if the last task ends and leaves one outcome, this call returns
    // it and the next one returns Empty.
    if (!s.outcomes.empty()) {
        TaskSetNext next = std::move(s.outcomes.front());
        s.outcomes.pop_front();
        co_return next;
    }
    if (s.running_count == 0) co_return TaskSetNext{TaskSetNextKind::Empty, {}};
    co_return TaskSetNext{TaskSetNextKind::TimedOut, {}};
}

}  // namespace
}  // namespace detail

TaskSet::TaskSet(RuntimeHandle runtime)
    : runtime_(std::move(runtime)), state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() {
    // Only requests the aborts and does not wait; the tasks may still be unwinding after the set
    // is gone.
    if (state_) abort_all();
}

void TaskSet::spawn(Task<void> task) {
    spawn_on(detail::RuntimeCore::kAnyWorker, std::move(task));
}

void TaskSet::spawn_on(std::size_t worker, Task<void> task) {
    spawn_state_on(worker, std::move(task), new_task_state());
}

std::shared_ptr<detail::JoinState<void>> TaskSet::new_task_state() {
    return std::make_shared<detail::JoinState<void>>();
}

void TaskSet::spawn_state_on(std::size_t worker, Task<void> task,
                             std::shared_ptr<detail::JoinState<void>> st) {
    {
        std::lock_guard lock(state_->mutex);
        // Linking and setting the hook must come before the spawn, because the task may finish on
        // another thread before spawn_task returns.
        state_->link(*st);
    }
    // The weak reference lets a task outlive the set: its hook then finds no state and does
    // nothing.
    st->on_done = [weak = std::weak_ptr<detail::TaskSetState>(state_)](detail::JoinControl& c) {
        if (auto s = weak.lock()) s->finished(c);
    };
    detail::spawn_task(runtime_.core_.get(), std::move(task), st, worker);
}

std::size_t TaskSet::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running_count;
}

Task<TaskSetNext> TaskSet::join_next_until(Deadline deadline) {
    return detail::join_next(state_, deadline);
}

void TaskSet::abort_all() {
    // A linked task's state is alive: it leaves the list before it can go.
    std::vector<std::shared_ptr<detail::JoinControl>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        tasks.reserve(state_->running_count);
        for (auto* c = state_->running; c != nullptr; c = c->set_next)
            tasks.push_back(c->shared_from_this());
    }
    // Aborts run without the set's mutex, so tasks can finish and unlink themselves meanwhile. The
    // references collected above keep their states alive.
    for (auto& st : tasks) st->abort();
}

}  // namespace corvane::runtime
