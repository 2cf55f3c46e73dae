#pragma once
// The state machine of one server, shared by the server, its task and its handle.
// Every change is one compare-and-swap from the expected state to the next, so the
// handle (on a caller's thread) and the server task (on a worker) never race each
// other into an inconsistent state; a refused change is a ServerError and changes
// nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/asio.hpp"
#include "runtime/signal.hpp"
#include "server/errors.hpp"
#include "util/format.hpp"
#include "util/result.hpp"

namespace corvane::server {

enum class LifecycleState : std::uint8_t {
    Created = 0,
    Starting = 1,
    Running = 2,
    Draining = 3,
    Stopped = 4,
    Failed = 5,
};

// "created", "starting", "running", "draining", "stopped", "failed".
std::string_view lifecycle_state_name(LifecycleState s) noexcept;

class Lifecycle {
public:
    Lifecycle();
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    // Acquire load; a stored value of 5 or more reads as Failed.
    LifecycleState state() const noexcept;

    // created -> starting.
    Result<void, ServerError> start();
    // starting -> running, then sets the ready flag.
    Result<void, ServerError> mark_running();
    // running -> draining, then emits draining_started. Succeeds without a change in
    // created, starting, stopped and failed.
    Result<void, ServerError> drain();
    // draining -> stopped, then fires the terminal signal. Succeeds without a change
    // in stopped and failed.
    Result<void, ServerError> mark_stopped();

    // Sees only what is fired after it was made: subscribe, then read the state.
    runtime::BroadcastReceiver subscribe_terminal() const { return terminal_.subscribe(); }

    // Returns once the ready flag is set (at once if it already is) or its sender is
    // gone; the caller reads the state afterwards.
    Task<void> wait_ready() const;

    // Tests only: stores a raw state value.
    void store_for_test(std::uint8_t raw) noexcept { state_.store(raw, std::memory_order_release); }

private:
    bool swap(LifecycleState from, LifecycleState to, LifecycleState& found) noexcept;

    runtime::WatchSender ready_;
    runtime::BroadcastSender terminal_;
    std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(LifecycleState::Created)};
};

}  // namespace corvane::server

template <>
struct corvane::util::FormatAs<corvane::server::LifecycleState>
    : corvane::util::FormatBy<&corvane::server::lifecycle_state_name> {};
