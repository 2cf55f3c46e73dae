/*
 * Moves a server through its states, each step being an atomic swap that succeeds only from the
 * expected state. The normal path is start, mark_running, drain and mark_stopped. Two signals
 * follow the state: the ready flag is set after the change to Running, and the terminal signal
 * fires after the change to Stopped. A waiter subscribes first and then reads the state, so it
 * cannot miss a change in between.
 */
#include "server/lifecycle.hpp"

#include "ops/ops.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::server {

namespace {

// Casting a raw 7 would give a state without an enumerator, so it becomes Failed like 5 does.
LifecycleState from_raw(std::uint8_t raw) noexcept {
    return raw >= 5 ? LifecycleState::Failed : static_cast<LifecycleState>(raw);
}

}  // namespace

std::string_view lifecycle_state_name(LifecycleState s) noexcept {
    switch (s) {
        case LifecycleState::Created: return "created";
        case LifecycleState::Starting: return "starting";
        case LifecycleState::Running: return "running";
        case LifecycleState::Draining: return "draining";
        case LifecycleState::Stopped: return "stopped";
        case LifecycleState::Failed: return "failed";
    }
    return "failed";
}

Lifecycle::Lifecycle() : ready_(false) {}

LifecycleState Lifecycle::state() const noexcept {
    return from_raw(state_.load(std::memory_order_acquire));
}

// On a refusal compare_exchange_strong writes the current value into expected, so found is the
// very state that refused the change, without a second load. The strong form does not fail
// spuriously, so a refusal means the state really differed. On success found is left as it was.
bool Lifecycle::swap(LifecycleState from, LifecycleState to, LifecycleState& found) noexcept {
    auto expected = static_cast<std::uint8_t>(from);
    if (state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to),
                                       std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    found = from_raw(expected);
    return false;
}

Result<void, ServerError> Lifecycle::start() {
    LifecycleState found{};
    if (swap(LifecycleState::Created, LifecycleState::Starting, found)) return {};
    if (found == LifecycleState::Starting || found == LifecycleState::Running)
        return err(ServerError::already_started());
    return err(ServerError::config(fmt::format("cannot start: server is in {} state", found)));
}

Result<void, ServerError> Lifecycle::mark_running() {
    LifecycleState found{};
    if (!swap(LifecycleState::Starting, LifecycleState::Running, found))
        return err(
            ServerError::config(fmt::format("cannot mark running: server is in {} state", found)));
    // Set only after the swap, so a waiter woken by the flag reads Running or a later state, not
    // Starting.
    ready_.set(true);
    return {};
}

Result<void, ServerError> Lifecycle::drain() {
    LifecycleState found{};
    if (!swap(LifecycleState::Running, LifecycleState::Draining, found)) {
        // Only a second drain is refused; in the other states there is nothing to drain and the
        // call succeeds.
        if (found == LifecycleState::Draining)
            return err(
                ServerError::config(fmt::format("cannot drain: server is in {} state", found)));
        return {};
    }
    // Only the caller whose swap succeeded gets here, so concurrent shutdown requests emit one
    // event.
    ops::emit_with([] {
        return ops::Event(1, ops::EventKind::DrainingStarted, "draining in-flight connections");
    });
    return {};
}

Result<void, ServerError> Lifecycle::mark_stopped() {
    LifecycleState found{};
    if (!swap(LifecycleState::Draining, LifecycleState::Stopped, found)) {
        if (found == LifecycleState::Stopped || found == LifecycleState::Failed) return {};
        return err(ServerError::config(fmt::format("cannot stop: server is in {} state", found)));
    }
    // Fired after the state is Stopped, so a woken subscriber sees the end. A call while still
    // Running is refused above and fires nothing.
    terminal_.send();
    return {};
}

Task<void> Lifecycle::wait_ready() const {
    // The current value is marked as seen when it is read, so a flag set after that read counts as
    // a change and ends the wait.
    auto rx = ready_.subscribe();
    if (rx.borrow_and_update()) co_return;
    (void)co_await rx.changed();
}

}  // namespace corvane::server
