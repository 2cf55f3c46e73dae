#include "server/server_state.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "server/callback_service.hpp"
#include "server/server_registry.hpp"

namespace corvane::native {

bool RunningRuntime::is_own_thread() const noexcept { return current_pool_owner() == owner; }

void RunningRuntime::dispose() noexcept {
    runtime.dispose();
    if (threads) threads->close();
}

py::WaitEnd RunningRuntime::wait_for_handlers(py::Signals mode,
                                              std::optional<runtime::Duration> bound) const {
    if (!threads || threads->running() == 0) return py::WaitEnd::Done;
    py::Waiting w(mode);
    return w.until([this](auto slice) { return threads->wait_ended_for(slice); }, bound);
}

bool ServerState::inherited() const noexcept {
    const pid_t pid = started_pid.load(std::memory_order_acquire);
    return pid != 0 && pid != ::getpid();
}

ServerState::~ServerState() {
    if (inherited()) {
        // Its threads and the server behind them live in the parent only.
        if (handle) leak(std::move(*handle));
        if (runtime) leak(std::move(*runtime));
        handle.reset();
        runtime.reset();
        return;
    }
    // The handle first (a shutdown request), then the runtime, which drops the server
    // task and its connections where they stand; then the wait for running handlers,
    // never with the GIL held, since they need it to finish.
    handle.reset();
    if (!runtime) return;
    if (runtime->is_own_thread()) {
        try {
            reap_later(std::nullopt, std::exchange(runtime, std::nullopt), {});
        } catch (...) {
            // No thread to be had: the runtime went with the failed hand-over, and a
            // runtime disposed of on its own pool thread hands the disposal on itself.
        }
        return;
    }
    if (gil_held_here() && !py::is_exiting()) {
        {
            py::Waiting nogil(py::Signals::Defer);
            runtime->dispose();
        }
        // Ctrl+C ends the wait (raised right after); the handlers then finish alone.
        (void)runtime->wait_for_handlers(py::Signals::Defer, std::nullopt);
    } else {
        runtime->dispose();
    }
    runtime.reset();
}

py::Result<SlotLock> lock_slot(std::timed_mutex& m, std::optional<runtime::Duration> bound) {
    SlotLock lock(m, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    py::Waiting w;
    const py::WaitEnd end =
        w.until([&lock](auto slice) { return lock.try_lock_for(slice); }, bound);
    if (end == py::WaitEnd::Interrupted) return py::fail();
    return lock;
}

py::Result<SlotLock> lock_server_slot(ServerState& st, std::timed_mutex& m,
                                      std::optional<runtime::Duration> bound) {
    SlotLock lock(m, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    const std::uint64_t me = current_pool_owner();
    if (me == 0 || me != st.pool_owner.load(std::memory_order_acquire)) {
        return lock_slot(m, bound);
    }
    py::Waiting w;
    const py::WaitEnd end = w.until([&](auto slice) {
        constexpr auto kStep = std::chrono::milliseconds(1);
        const auto until = std::chrono::steady_clock::now() + slice;
        do {
            if (lock.try_lock_for(kStep)) return true;
            if (st.draining.load(std::memory_order_acquire) > 0) return true;  // unowned
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }, bound);
    if (end == py::WaitEnd::Interrupted) return py::fail();
    return lock;
}

}  // namespace corvane::native
