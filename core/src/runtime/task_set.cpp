#include "runtime/task_set.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/wait_list.hpp"

namespace corvane::runtime {

namespace detail {

struct TaskSetState {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<JoinState<void>>> running;
    std::uint64_t next_id = 0;
    bool collecting = false;
    std::deque<TaskSetNext> outcomes;
    WaitList joiners;

    void finished(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = running.find(id);
        if (it == running.end()) return;
        std::shared_ptr<JoinState<void>> st = std::move(it->second);
        running.erase(it);
        if (collecting) {
            TaskSetNext next;
            std::lock_guard task_lock(st->mutex);
            if (!st->outcome || st->outcome->has_value()) {
                next.kind = TaskSetNextKind::Finished;
            } else if (st->outcome->error().kind == TaskErrorKind::Panicked) {
                next.kind = TaskSetNextKind::Panicked;
                next.detail = st->outcome->error().detail;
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
    auto ready = [&s] { return !s.outcomes.empty() || s.running.empty(); };
    co_await wait_until_ready(s.mutex, s.joiners, ready, deadline);
    std::lock_guard lock(s.mutex);
    if (!s.outcomes.empty()) {
        TaskSetNext next = std::move(s.outcomes.front());
        s.outcomes.pop_front();
        co_return next;
    }
    if (s.running.empty()) co_return TaskSetNext{TaskSetNextKind::Empty, {}};
    co_return TaskSetNext{TaskSetNextKind::TimedOut, {}};
}

}  // namespace
}  // namespace detail

TaskSet::TaskSet(RuntimeHandle runtime)
    : runtime_(std::move(runtime)), state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() {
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
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->running.emplace(id, st);
    }
    st->on_done = [weak = std::weak_ptr<detail::TaskSetState>(state_), id] {
        if (auto s = weak.lock()) s->finished(id);
    };
    detail::spawn_task(runtime_.core_.get(), std::move(task), st, worker);
}

std::size_t TaskSet::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
}

Task<TaskSetNext> TaskSet::join_next_until(Deadline deadline) {
    return detail::join_next(state_, deadline);
}

void TaskSet::abort_all() {
    std::vector<std::shared_ptr<detail::JoinState<void>>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        tasks.reserve(state_->running.size());
        for (auto& [id, st] : state_->running) tasks.push_back(st);
    }
    for (auto& st : tasks) st->abort();
}

}  // namespace corvane::runtime
