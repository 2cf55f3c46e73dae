#include "server/server_control.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "py/errors.hpp"
#include "py/wait.hpp"
#include "runtime/cpu_mask.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "server/callback_service.hpp"
#include "server/handle.hpp"
#include "server/lifecycle.hpp"
#include "server/runtime_config.hpp"
#include "server/server.hpp"
#include "server/server_registry.hpp"
#include "static_files/config.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::native {

namespace {

using server::LifecycleState;
using server::ServerHandle;

constexpr auto kReadinessPoll = std::chrono::milliseconds(5);
constexpr auto kReadinessLimit = std::chrono::seconds(30);
// Handler threads per server: one per permit plus room for handlers abandoned at the
// handler timeout (they run on without a permit), never more than kMaxHandlerThreads
// whatever the load or `max_python_callbacks`.
constexpr std::uint64_t kAbandonedAllowance = 32;
constexpr std::uint64_t kMaxHandlerThreads = 512;

std::size_t handler_thread_bound(std::uint64_t permits) {
    return static_cast<std::size_t>(
        std::min(permits, kMaxHandlerThreads - kAbandonedAllowance) + kAbandonedAllowance);
}
// At interpreter exit, how long the hook waits for handlers still running after the
// drain (which has its own bound).
constexpr auto kExitHandlerWait = std::chrono::seconds(2);

std::atomic<std::uint64_t> g_next_owner{1};

// I/O workers: one per CPU this process may run on (its affinity mask), not per CPU
// of the machine; more would only take turns on the same CPUs.
std::size_t usable_cpus() noexcept {
    return static_cast<std::size_t>(runtime::CpuMask::of_this_thread().count());
}

using StartOutcome = Result<ServerHandle, std::string>;

// Starts the core server and polls its lifecycle until it runs: 5 ms apart, for at
// most 30 s after the core start returned. A handle dropped on the way asks its
// server to stop.
Task<StartOutcome> start_body(server::Server core, std::shared_ptr<server::Service> service) {
    Task<Result<ServerHandle, server::ServerError>> starting =
        service ? server::Server::start_with_service(std::move(core), std::move(service))
                : server::Server::start(std::move(core));
    auto started = co_await std::move(starting);
    if (!started) {
        co_return err(fmt::format("failed to start server: {}", started.error().message()));
    }
    ServerHandle handle = std::move(*started);
    const auto since = runtime::Clock::now();
    for (;;) {
        const LifecycleState s = handle.state();
        if (s == LifecycleState::Running) co_return std::move(handle);
        if (s == LifecycleState::Failed) co_return err("server failed during startup");
        if (runtime::Clock::now() - since > kReadinessLimit) {
            co_return err("server failed to start: timed out waiting for readiness");
        }
        co_await runtime::sleep_for(kReadinessPoll);
    }
}

}  // namespace

py::Result<void> start_server(ServerState& st) {
    // The parent's server, in a forked child: it is not this process's to start.
    if (st.inherited()) return err(raise(Exc::LifecycleError, "Server already started"));
    // Unowned locks: a handler of this server while another member stops it.
    auto handle_lock = lock_server_slot(st, st.handle_mutex);
    if (!handle_lock) return py::fail();
    if (!handle_lock->owns_lock() || st.handle) {
        return err(raise(Exc::LifecycleError, "Server already started"));
    }
    auto runtime_lock = lock_server_slot(st, st.runtime_mutex);
    if (!runtime_lock) return py::fail();
    if (!runtime_lock->owns_lock() || st.runtime) {
        return err(raise(Exc::LifecycleError, "Server already started"));
    }

    const ServerConfig& c = st.config;
    const auto addr = parse_bind(c.bind, c.port);
    if (!addr) return err(py::value_error("invalid bind address"));

    server::RuntimeConfigBuilder builder;
    builder.max_connections(c.max_connections)
        .max_file_streams(c.max_file_streams)
        .header_read_timeout(static_files::config::Duration::from_secs(c.header_timeout_secs))
        .connection_total_timeout(static_files::config::Duration::from_secs(c.connection_total_timeout_secs))
        .handler_timeout(static_files::config::Duration::from_secs(c.handler_timeout_secs))
        .body_read_timeout(static_files::config::Duration::from_secs(c.body_timeout_secs))
        .graceful_shutdown_timeout(static_files::config::Duration::from_secs(c.graceful_shutdown_timeout_secs))
        .bind(*addr)
        .max_request_body_bytes(c.max_request_body_bytes);
    auto runtime_config = builder.build();
    if (!runtime_config) return err(py::value_error(runtime_config.error().message()));

    auto serve = std::make_shared<static_files::config::ServeConfig>(static_files::config::ServeConfig::defaults());
    serve->root = c.root.root().root_path();
    serve->policy = c.root.policy();
    serve->limits.max_file_streams = c.max_file_streams;

    // The service's own reference to the handler, taken now while the GIL is held;
    // the slot releases it under the GIL wherever it is dropped.
    std::shared_ptr<HandlerSlot> handler;
    if (c.has_handler) {
        std::lock_guard lock(st.handler_mutex);
        if (!st.handler) return err(py::runtime_error("handler already consumed"));
        handler = std::make_shared<HandlerSlot>(st.handler);
    }

    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::uint64_t owner = g_next_owner.fetch_add(1, std::memory_order_relaxed);

    std::optional<RunningRuntime> running;
    std::optional<ServerHandle> handle;
    std::string failure;
    bool was_interrupted = false;
    {
        py::Waiting gil;
        runtime::RuntimeOptions options;
        options.worker_threads = usable_cpus();
        auto made = runtime::Runtime::create(std::move(options));
        if (!made) {
            failure = made.error().to_string();
        } else {
            running.emplace(RunningRuntime{std::move(*made), owner, nullptr});
            std::shared_ptr<server::Service> service;
            if (handler) {
                running->threads = std::make_shared<HandlerThreads>(
                    interp,
                    static_cast<std::size_t>(std::min<std::uint64_t>(
                        c.max_python_callbacks, std::numeric_limits<std::size_t>::max())),
                    handler_thread_bound(c.max_python_callbacks), owner);
                service = std::make_shared<PythonCallbackService>(
                    c.request_body_mode, c.max_request_body_bytes, std::move(handler),
                    running->threads, running->runtime.handle().worker_count());
            }
            server::ServerBuilder b;
            b.runtime(std::move(*runtime_config))
                .serve_config(std::shared_ptr<const static_files::config::ServeConfig>(serve))
                .bind(*addr);
            auto core = b.build();
            if (!core) {
                failure = fmt::format("failed to build server: {}", core.error().message());
            } else {
                auto outcome = wait_on(running->runtime.handle(),
                                       start_body(std::move(*core), std::move(service)), gil);
                if (interrupted(outcome)) {
                    was_interrupted = true;
                } else if (!outcome) {
                    failure = fmt::format("failed to start server: {}", outcome.error().message());
                } else if (!*outcome) {
                    failure = std::move(outcome->error());
                } else {
                    handle.emplace(std::move(**outcome));
                }
            }
            if (!handle) {
                // The address is free again once start raises.
                running->dispose();
                running.reset();
            }
        }
    }
    if (was_interrupted) return py::fail();
    if (!handle) return err(py::runtime_error(failure));

    {
        auto addr_lock = lock_slot(st.addr_mutex);
        if (!addr_lock) {
            // Ctrl+C while another thread held `addr`: this start is undone.
            py::Waiting nogil;
            handle.reset();
            running->dispose();
            return py::fail();
        }
        st.addr = handle->local_addr().to_string();
    }
    st.started_pid.store(::getpid(), std::memory_order_release);
    st.pool_owner.store(running->owner, std::memory_order_release);
    st.runtime = std::move(running);
    st.handle = std::move(handle);
    st.started.store(true, std::memory_order_seq_cst);
    return {};
}


py::Result<void> stop_server(ServerState& st, StopMode mode) {
    if (st.inherited()) return {};
    const py::Signals signals = py::Signals::Raise;
    // At exit a member of another thread may hold a slot for good (waiting for a
    // stuck handler); the hook then leaves this server alone.
    const std::optional<runtime::Duration> lock_bound =
        mode == StopMode::Exit ? std::optional<runtime::Duration>(st.config.stop_bound())
                               : std::nullopt;
    {
        auto handle_lock = lock_server_slot(st, st.handle_mutex, lock_bound);
        if (!handle_lock) return py::fail();
        // A handler of this server while another member stops it: that one finishes.
        if (!handle_lock->owns_lock()) return {};
        std::optional<ServerHandle> handle = std::exchange(st.handle, std::nullopt);
        if (handle) {
            handle->shutdown();
            auto runtime_lock = lock_server_slot(st, st.runtime_mutex, lock_bound);
            if (!runtime_lock) return py::fail();
            if (!runtime_lock->owns_lock()) return {};
            if (st.runtime && st.runtime->is_own_thread()) {
                // A handler stopping its own server: its request is still in flight.
                st.pool_owner.store(0, std::memory_order_release);
                reap_later(std::move(handle), std::exchange(st.runtime, std::nullopt),
                           st.config.stop_bound());
            } else if (st.runtime) {
                const runtime::RuntimeHandle rt = st.runtime->runtime.handle();
                Draining draining(st);
                bool was_interrupted = false;
                {
                    py::Waiting w(signals);
                    auto done = wait_on(
                        rt,
                        runtime::with_timeout(st.config.stop_bound(),
                                              ServerHandle::wait(std::move(*handle))),
                        w);
                    was_interrupted = interrupted(done);
                }
                // The runtime stays for a later stop() to dispose of; at exit nothing
                // is left to wait for.
                if (was_interrupted && mode == StopMode::Member) return py::fail();
                if (was_interrupted) PyErr_Clear();
            }
        }
    }
    {
        auto runtime_lock = lock_server_slot(st, st.runtime_mutex, lock_bound);
        if (!runtime_lock) return py::fail();
        if (!runtime_lock->owns_lock()) return {};
        std::optional<RunningRuntime> rt = std::exchange(st.runtime, std::nullopt);
        if (rt && rt->is_own_thread()) {
            st.pool_owner.store(0, std::memory_order_release);
            reap_later(std::nullopt, std::move(rt), runtime::Duration::zero());
        } else if (rt) {
            // Waits for the handlers still running, which may call members too.
            Draining draining(st);
            {
                py::Waiting nogil(signals);
                rt->dispose();
            }
            const auto bound = mode == StopMode::Exit
                                   ? std::optional<runtime::Duration>(kExitHandlerWait)
                                   : std::nullopt;
            const py::WaitEnd end = rt->wait_for_handlers(signals, bound);
            if (end == py::WaitEnd::Interrupted) {
                if (mode == StopMode::Member) {
                    // A later stop() waits for them again.
                    st.runtime = std::move(rt);
                    return py::fail();
                }
                PyErr_Clear();
            }
            // At exit a stuck handler is left behind: its thread parks once the
            // interpreter finalises.
            rt.reset();
        }
        st.pool_owner.store(0, std::memory_order_release);
    }
    {
        auto addr_lock = lock_slot(st.addr_mutex, lock_bound);
        if (!addr_lock) return py::fail();
        if (addr_lock->owns_lock()) st.addr.reset();
    }
    return {};
}

namespace {

// Takes the handle out and runs make_task(handle) on the kept runtime. Without a
// runtime, or on one of the server's own handler threads, nothing is waited for: the
// handle is dropped, which asks the server to stop.
template <class MakeTask>
py::Result<Outcome> stop_and_wait(ServerState& st, MakeTask make_task) {
    if (st.inherited()) return Outcome::NoHandle;
    auto handle_lock = lock_server_slot(st, st.handle_mutex);
    if (!handle_lock) return py::fail();
    if (!handle_lock->owns_lock()) return Outcome::NoHandle;
    std::optional<ServerHandle> handle = std::exchange(st.handle, std::nullopt);
    if (!handle) return Outcome::NoHandle;
    auto runtime_lock = lock_server_slot(st, st.runtime_mutex);
    if (!runtime_lock) return py::fail();
    if (!runtime_lock->owns_lock() || !st.runtime || st.runtime->is_own_thread()) {
        handle.reset();
        return Outcome::NotClean;
    }
    const runtime::RuntimeHandle rt = st.runtime->runtime.handle();
    Draining draining(st);
    bool was_interrupted = false;
    bool clean = false;
    {
        py::Waiting w;
        auto done = wait_on(rt, make_task(std::move(*handle)), w);
        was_interrupted = interrupted(done);
        clean = done && *done && **done && ***done == server::ShutdownResult::Clean;
    }
    if (was_interrupted) return py::fail();
    return clean ? Outcome::Clean : Outcome::NotClean;
}

}  // namespace

py::Result<Outcome> wait_server(ServerState& st) {
    const runtime::Duration bound = st.config.stop_bound();
    return stop_and_wait(st, [bound](ServerHandle h) {
        return runtime::with_timeout(bound, ServerHandle::wait(std::move(h)));
    });
}

py::Result<Outcome> force_shutdown_server(ServerState& st, runtime::Duration grace) {
    return stop_and_wait(st, [grace](ServerHandle h) {
        return runtime::with_timeout(grace, ServerHandle::force_shutdown(std::move(h), grace));
    });
}

py::Result<void> wait_ready(ServerState& st) {
    if (st.inherited()) return err(raise(Exc::LifecycleError, "server is not running"));
    auto handle_lock = lock_server_slot(st, st.handle_mutex);
    if (!handle_lock) return py::fail();
    if (!handle_lock->owns_lock() || !st.handle) {
        return err(raise(Exc::LifecycleError, "server not started"));
    }
    switch (st.handle->state()) {
        case LifecycleState::Created:
            return err(raise(Exc::LifecycleError, "server not started"));
        case LifecycleState::Running:
            return {};
        case LifecycleState::Starting:
            break;
        default:
            return err(raise(Exc::LifecycleError, "server is not running"));
    }
    {
        auto runtime_lock = lock_server_slot(st, st.runtime_mutex);
        if (!runtime_lock) return py::fail();
        if (!runtime_lock->owns_lock() || !st.runtime) {
            return err(raise(Exc::LifecycleError, "server not started"));
        }
        const runtime::RuntimeHandle rt = st.runtime->runtime.handle();
        bool was_interrupted = false;
        if (!st.runtime->is_own_thread()) {
            py::Waiting w;
            auto done = wait_on(rt, runtime::with_timeout(kReadinessLimit, st.handle->ready()), w);
            was_interrupted = interrupted(done);
        }
        if (was_interrupted) return py::fail();
    }
    if (st.handle->state() == LifecycleState::Failed) {
        return err(raise(Exc::LifecycleError, "server failed during startup"));
    }
    return {};
}

py::Result<void> shutdown_server(ServerState& st) {
    if (st.inherited()) return {};
    auto handle_lock = lock_server_slot(st, st.handle_mutex);
    if (!handle_lock) return py::fail();
    if (handle_lock->owns_lock() && st.handle) st.handle->shutdown();
    return {};
}

py::Result<std::string_view> state_word(ServerState& st) {
    // A forked child knows only that the server does not run in it.
    if (st.inherited()) return std::string_view("stopped");
    auto handle_lock = lock_server_slot(st, st.handle_mutex);
    if (!handle_lock) return py::fail();
    if (handle_lock->owns_lock() && st.handle) {
        return server::lifecycle_state_name(st.handle->state());
    }
    return std::string_view(st.started.load(std::memory_order_acquire) ? "stopped" : "created");
}

}  // namespace corvane::native
