#include "server/server_class.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/server.hpp"
#include "static_files/config.hpp"
#include "exceptions.hpp"
#include "http/connection_info.hpp"
#include "static_files/secure_root.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/time.hpp"
#include "server/callback_service.hpp"
#include "server/handle.hpp"
#include "server/lifecycle.hpp"
#include "server/released.hpp"
#include "server/runtime_config.hpp"
#include "server/static_policy_wrapper.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::native {

namespace {

using server::LifecycleState;
using server::ServerHandle;

// How often a Python thread blocked in a wait looks for signals (Ctrl+C).
constexpr auto kSignalPoll = std::chrono::milliseconds(50);
constexpr auto kReadinessPoll = std::chrono::milliseconds(5);
constexpr auto kReadinessLimit = std::chrono::seconds(30);
constexpr std::uint64_t kStopSlackSecs = 2;

struct ServerConfig {
    std::string bind;
    std::uint16_t port;
    bool has_handler;
    server::RequestBodyMode request_body_mode;
    std::uint64_t max_request_body_bytes;
    std::uint64_t header_timeout_secs;
    std::uint64_t connection_total_timeout_secs;
    std::uint64_t handler_timeout_secs;
    std::uint64_t graceful_shutdown_timeout_secs;
    std::uint64_t body_timeout_secs;
    static_files::secure_root::SecureRoot root;
    std::uint64_t max_connections;
    std::uint64_t max_file_streams;
    std::uint64_t max_python_callbacks;

    // How long stop() and wait() wait for the server: the drain deadline plus 2 s.
    // A sum beyond the clock never fires.
    runtime::Duration stop_bound() const noexcept {
        const std::uint64_t secs = graceful_shutdown_timeout_secs;
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        return runtime::duration_from_secs(secs > kMax - kStopSlackSecs ? kMax
                                                                       : secs + kStopSlackSecs);
    }
};

// Handler threads per server at most, whatever `max_python_callbacks` allows.
constexpr std::uint64_t kMaxHandlerThreads = 512;

// A runtime, the handler threads and the token those threads carry.
struct RunningRuntime {
    runtime::Runtime runtime;
    std::uint64_t owner;
    std::shared_ptr<HandlerThreads> threads;  // none without a handler
};

std::atomic<std::uint64_t> g_next_owner{1};

// I/O workers: one per CPU this process may run on (its affinity mask), not per CPU
// of the machine; more would only take turns on the same CPUs.
std::size_t usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

// The object's state. The configuration is fixed; the slots each have their own
// mutex, taken in the order handle, runtime, then handler or addr.
struct ServerState {
    explicit ServerState(ServerConfig c) : config(std::move(c)) {}
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;
    ~ServerState();

    const ServerConfig config;

    std::mutex handler_mutex;
    py::Ref handler;  // GIL held to touch it

    std::mutex handle_mutex;
    std::optional<ServerHandle> handle;

    std::mutex runtime_mutex;
    std::optional<RunningRuntime> runtime;

    std::mutex addr_mutex;
    std::optional<std::string> addr;

    std::atomic<bool> started{false};

    // The owner token of the runtime this object uses (in its slot, or being disposed
    // of under the slot's lock); 0 when none. Read without a lock by handlers.
    std::atomic<std::uint64_t> pool_owner{0};
    // Members that hold `handle` or `runtime` while they wait for the server to drain
    // or for the runtime's pool: what they wait for includes every running handler.
    std::atomic<int> draining{0};
};

namespace {

// ----- waiting without the GIL ---------------------------------------------------

// Locks `m` for a member of a Server. Whoever holds it may be waiting with the GIL
// released and need the GIL back before it unlocks, so we never wait for it while
// holding the GIL.
std::unique_lock<std::mutex> lock_slot(std::mutex& m) {
    std::unique_lock<std::mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        Released nogil;
        lock.lock();
    }
    return lock;
}

// Marks a member that waits for the drain or the disposal while it holds `handle` or
// `runtime`.
class Draining {
public:
    explicit Draining(ServerState& st) noexcept : st_(st) {
        st_.draining.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Draining() { st_.draining.fetch_sub(1, std::memory_order_acq_rel); }
    Draining(const Draining&) = delete;
    Draining& operator=(const Draining&) = delete;

private:
    ServerState& st_;
};

// Locks `handle` or `runtime` (`m`) for a member. A handler of this server that finds
// the lock held by a member waiting for the drain must not wait for it: that member
// waits for the handler. It gets the lock unowned instead, and behaves as on a server
// that is already stopped (the holder is stopping it).
std::unique_lock<std::mutex> lock_server_slot(ServerState& st, std::mutex& m) {
    std::unique_lock<std::mutex> lock(m, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    const std::uint64_t me = current_pool_owner();
    if (me == 0 || me != st.pool_owner.load(std::memory_order_acquire)) return lock_slot(m);
    Released nogil;
    while (!lock.try_lock()) {
        if (st.draining.load(std::memory_order_acquire) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lock;
}

// Runs `task` on `rt` and blocks until it ends. With `interruptible`, a signal
// handler that raises ends the wait at once (TaskErrorKind::Interrupted, the task
// aborted, the exception pending after `gil` ends).
template <class T>
Result<T, runtime::TaskError> wait_on(const runtime::RuntimeHandle& rt, Task<T> task,
                                      Released& gil, bool interruptible) {
    if (!interruptible) return rt.block_on(std::move(task));
    return rt.block_on(std::move(task), kSignalPoll, [&gil] { return gil.signalled(); });
}

template <class T>
bool interrupted(const Result<T, runtime::TaskError>& r) noexcept {
    return !r && r.error().kind == runtime::TaskErrorKind::Interrupted;
}

// ----- deferred stops --------------------------------------------------------------

// A server stopped from one of its own pool threads (a handler calling stop()) cannot
// be waited for there: the wait and the disposal move to a thread of their own. The
// exit hook waits for these threads.
struct Reapers {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t running = 0;
};

Reapers& reapers() {
    static Reapers r;
    return r;
}

void reap_later(std::optional<ServerHandle> handle, std::optional<RunningRuntime> rt,
                runtime::Duration bound) {
    Reapers& r = reapers();
    {
        std::lock_guard lock(r.mutex);
        ++r.running;
    }
    auto work = [handle = std::move(handle), rt = std::move(rt), bound]() mutable {
        if (rt) {
            if (handle) {
                (void)rt->runtime.block_on(
                    runtime::with_timeout(bound, ServerHandle::wait(std::move(*handle))));
            }
            rt->runtime.dispose();
        }
        handle.reset();
        rt.reset();
        Reapers& done = reapers();
        std::lock_guard lock(done.mutex);
        --done.running;
        done.cv.notify_all();
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (...) {
        // No thread to be had: drop everything here; a runtime disposed of on its own
        // pool thread hands the disposal on by itself.
        {
            std::lock_guard lock(r.mutex);
            --r.running;
        }
        throw;
    }
}

void wait_for_reapers() {
    Reapers& r = reapers();
    std::unique_lock lock(r.mutex);
    r.cv.wait(lock, [&r] { return r.running == 0; });
}

bool on_own_pool(const RunningRuntime& rt) noexcept {
    return current_pool_owner() == rt.owner;
}

// ----- live servers and the exit hook ---------------------------------------------

struct LiveServers {
    std::mutex mutex;
    std::vector<std::weak_ptr<ServerState>> list;
};

LiveServers& live_servers() {
    static LiveServers l;
    return l;
}

void track(const std::shared_ptr<ServerState>& state) {
    LiveServers& l = live_servers();
    std::lock_guard lock(l.mutex);
    std::erase_if(l.list, [](const std::weak_ptr<ServerState>& w) { return w.expired(); });
    l.list.push_back(state);
}

py::Result<void> stop_server(ServerState& st, bool interruptible);

// At interpreter exit, while the interpreter still works: every live server is
// stopped and its runtime disposed of, so no pool thread is left to reach for the GIL
// during finalisation.
void stop_live_servers() {
    std::vector<std::shared_ptr<ServerState>> live;
    {
        LiveServers& l = live_servers();
        std::lock_guard lock(l.mutex);
        for (const auto& w : l.list) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
        l.list.clear();
    }
    for (const auto& s : live) {
        if (!py::guard([&] { return stop_server(*s, false); })) PyErr_Clear();
    }
    {
        py::AllowThreads nogil;
        wait_for_reapers();
    }
    live.clear();
}

void install_exit_hook() {
    static bool installed = false;  // GIL held
    if (installed) return;
    py::add_exit_hook(&stop_live_servers);
    installed = true;
}

// ----- constructor -------------------------------------------------------------------

constexpr py::Param kParams[] = {
    {"root", py::required},
    {"bind"},
    {"port"},
    {"policy"},
    {"handler"},
    {"public"},
    {"max_connections"},
    {"max_file_streams"},
    {"max_python_callbacks"},
    {"header_timeout_secs"},
    {"connection_total_timeout_secs"},
    {"handler_timeout_secs"},
    {"graceful_shutdown_timeout_secs"},
    {"request_body_mode"},
    {"max_request_body_bytes"},
    {"body_timeout_secs"},
    {"incomplete_body_policy"},
};
constexpr py::Signature kNew{"Server", kParams};

enum Arg : std::size_t {
    kRoot,
    kBind,
    kPort,
    kPolicy,
    kHandler,
    kPublic,
    kMaxConnections,
    kMaxFileStreams,
    kMaxPythonCallbacks,
    kHeaderTimeout,
    kConnectionTotalTimeout,
    kHandlerTimeout,
    kGracefulShutdownTimeout,
    kRequestBodyMode,
    kMaxRequestBodyBytes,
    kBodyTimeout,
    kIncompleteBodyPolicy,
};

std::optional<http::SocketAddr> parse_bind(std::string_view bind, std::uint16_t port) {
    return http::SocketAddr::parse(fmt::format("{}:{}", bind, port));
}

PyObject* server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kNew.parse(args, kwargs, a)) return nullptr;

        auto root = a.str(kRoot);
        if (!root) return nullptr;
        auto bind = a.str_or(kBind, "127.0.0.1");
        if (!bind) return nullptr;
        std::uint16_t port = 8000;
        if (a.given(kPort)) {
            auto p = py::to_unsigned<std::uint16_t>(a.get(kPort), a.where(kPort));
            if (!p) return nullptr;
            port = *p;
        }
        auto policy = static_policy_arg(a.get(kPolicy), a.where(kPolicy));
        if (!policy) return nullptr;
        PyObject* handler = a.get(kHandler);
        if (handler == Py_None) handler = nullptr;
        auto is_public = a.boolean_or(kPublic, false);
        if (!is_public) return nullptr;

        struct Count {
            Arg arg;
            std::uint64_t fallback;
            std::uint64_t value = 0;
        };
        Count counts[] = {
            {kMaxConnections, 64},         {kMaxFileStreams, 32},
            {kMaxPythonCallbacks, 8},      {kHeaderTimeout, 10},
            {kConnectionTotalTimeout, 60}, {kHandlerTimeout, 30},
            {kGracefulShutdownTimeout, 10},
        };
        for (Count& c : counts) {
            auto v = a.u64_or(c.arg, c.fallback);
            if (!v) return nullptr;
            c.value = *v;
        }
        auto body_mode = a.str_or(kRequestBodyMode, "reject");
        if (!body_mode) return nullptr;
        auto max_body = a.u64_or(kMaxRequestBodyBytes, 0);
        if (!max_body) return nullptr;
        auto body_timeout = a.u64_or(kBodyTimeout, 30);
        if (!body_timeout) return nullptr;
        auto incomplete = a.str_or(kIncompleteBodyPolicy, "close");
        if (!incomplete) return nullptr;

        auto addr = parse_bind(*bind, port);
        if (!addr) return py::value_error("invalid bind address");
        if (!*is_public && addr->is_unspecified()) {
            return py::value_error("binding to 0.0.0.0 or :: requires public=True");
        }

        const std::pair<std::uint64_t, const char*> nonzero[] = {
            {counts[0].value, "max_connections must be greater than zero"},
            {counts[1].value, "max_file_streams must be greater than zero"},
            {counts[2].value, "max_python_callbacks must be greater than zero"},
            {counts[3].value, "header_timeout_secs must be greater than zero"},
            {counts[4].value, "connection_total_timeout_secs must be greater than zero"},
            {counts[5].value, "handler_timeout_secs must be greater than zero"},
            {counts[6].value, "graceful_shutdown_timeout_secs must be greater than zero"},
            {*body_timeout, "body_timeout_secs must be greater than zero"},
        };
        for (const auto& [value, message] : nonzero) {
            if (value == 0) return py::value_error(message);
        }

        server::RequestBodyMode mode;
        if (*body_mode == "reject") {
            mode = server::RequestBodyMode::Reject;
        } else if (*body_mode == "buffer") {
            if (*max_body == 0) {
                return py::value_error("buffer mode requires max_request_body_bytes > 0");
            }
            mode = server::RequestBodyMode::Buffer;
        } else if (*body_mode == "stream") {
            if (*max_body == 0) {
                return py::value_error("stream mode requires max_request_body_bytes > 0");
            }
            mode = server::RequestBodyMode::Stream;
        } else {
            return py::value_error(
                "request_body_mode must be 'reject', 'buffer', or 'stream'");
        }
        if (*incomplete != "close") {
            return py::value_error("incomplete_body_policy must be 'close'");
        }

        auto secure_root = static_files::secure_root::SecureRoot::create(
            std::filesystem::path(std::string(*root)), *policy);
        if (!secure_root) {
            return py::value_error(fmt::format("failed to create secure root: {}",
                                               secure_root.error().to_string()));
        }

        auto state = std::make_shared<ServerState>(ServerConfig{
            std::string(*bind),
            port,
            handler != nullptr,
            mode,
            *max_body,
            counts[3].value,
            counts[4].value,
            counts[5].value,
            counts[6].value,
            *body_timeout,
            std::move(*secure_root),
            counts[0].value,
            counts[1].value,
            counts[2].value,
        });
        state->handler = py::Ref::borrow(handler);
        py::Ref self = kServer.make(type, PyServer{state});
        if (!self) return nullptr;
        install_exit_hook();
        track(state);
        return self.release();
    });
}

// ----- start -------------------------------------------------------------------------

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

py::Result<void> start_server(ServerState& st) {
    // Unowned locks: a handler of this server while another member stops it.
    auto handle_lock = lock_server_slot(st, st.handle_mutex);
    if (!handle_lock.owns_lock() || st.handle) {
        return err(raise(Exc::LifecycleError, "Server already started"));
    }
    auto runtime_lock = lock_server_slot(st, st.runtime_mutex);
    if (!runtime_lock.owns_lock() || st.runtime) {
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
        Released gil;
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
                    interp, std::min(c.max_python_callbacks, kMaxHandlerThreads), owner);
                service = std::make_shared<PythonCallbackService>(
                    c.request_body_mode, c.max_request_body_bytes, std::move(handler),
                    std::make_shared<runtime::Semaphore>(c.max_python_callbacks),
                    running->threads);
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
                                       start_body(std::move(*core), std::move(service)), gil,
                                       true);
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
                running->runtime.dispose();
                running.reset();
            }
        }
    }
    if (was_interrupted) return py::fail();
    if (!handle) return err(py::runtime_error(failure));

    {
        auto addr_lock = lock_slot(st.addr_mutex);
        st.addr = handle->local_addr().to_string();
    }
    st.pool_owner.store(running->owner, std::memory_order_release);
    st.runtime = std::move(running);
    st.handle = std::move(handle);
    st.started.store(true, std::memory_order_seq_cst);
    return {};
}

// ----- stop, wait, shutdown ----------------------------------------------------------

py::Result<void> stop_server(ServerState& st, bool interruptible) {
    bool was_interrupted = false;
    {
        auto handle_lock = lock_server_slot(st, st.handle_mutex);
        // A handler of this server while another member stops it: that one finishes.
        if (!handle_lock.owns_lock()) return {};
        std::optional<ServerHandle> handle = std::exchange(st.handle, std::nullopt);
        if (handle) {
            handle->shutdown();
            auto runtime_lock = lock_server_slot(st, st.runtime_mutex);
            if (!runtime_lock.owns_lock()) return {};
            if (st.runtime && on_own_pool(*st.runtime)) {
                // A handler stopping its own server: its request is still in flight.
                st.pool_owner.store(0, std::memory_order_release);
                reap_later(std::move(handle), std::exchange(st.runtime, std::nullopt),
                           st.config.stop_bound());
            } else if (st.runtime) {
                const runtime::RuntimeHandle rt = st.runtime->runtime.handle();
                Draining draining(st);
                Released gil;
                auto done = wait_on(rt,
                                    runtime::with_timeout(st.config.stop_bound(),
                                                          ServerHandle::wait(std::move(*handle))),
                                    gil, interruptible);
                was_interrupted = interrupted(done);
            }
        }
    }
    // Interrupted: the runtime stays for a later stop() (or the exit hook) to dispose of.
    if (was_interrupted) return py::fail();
    {
        auto runtime_lock = lock_server_slot(st, st.runtime_mutex);
        if (!runtime_lock.owns_lock()) return {};
        std::optional<RunningRuntime> rt = std::exchange(st.runtime, std::nullopt);
        if (rt && on_own_pool(*rt)) {
            st.pool_owner.store(0, std::memory_order_release);
            reap_later(std::nullopt, std::move(rt), runtime::Duration::zero());
        } else if (rt) {
            // The disposal waits for running handlers, which may call members too.
            Draining draining(st);
            Released nogil;
            rt->runtime.dispose();
            rt.reset();
        }
        st.pool_owner.store(0, std::memory_order_release);
    }
    {
        auto addr_lock = lock_slot(st.addr_mutex);
        st.addr.reset();
    }
    return {};
}

// How wait() and force_shutdown() ended: no handle to stop, a Clean end of the
// server task in time, any other end (or none in time), or Ctrl+C.
enum class Outcome { NoHandle, Clean, NotClean, Interrupted };

// Takes the handle out and runs make_task(handle) on the kept runtime. Without a
// runtime, or on one of the server's own pool threads (a handler), nothing is waited
// for: the handle is dropped, which asks the server to stop.
template <class MakeTask>
Outcome stop_and_wait(ServerState& st, MakeTask make_task) {
    auto handle_lock = lock_server_slot(st, st.handle_mutex);
    if (!handle_lock.owns_lock()) return Outcome::NoHandle;
    std::optional<ServerHandle> handle = std::exchange(st.handle, std::nullopt);
    if (!handle) return Outcome::NoHandle;
    auto runtime_lock = lock_server_slot(st, st.runtime_mutex);
    if (!runtime_lock.owns_lock() || !st.runtime || on_own_pool(*st.runtime)) {
        handle.reset();
        return Outcome::NotClean;
    }
    const runtime::RuntimeHandle rt = st.runtime->runtime.handle();
    Draining draining(st);
    Released gil;
    auto done = wait_on(rt, make_task(std::move(*handle)), gil, true);
    if (interrupted(done)) return Outcome::Interrupted;
    if (done && *done && **done && ***done == server::ShutdownResult::Clean) return Outcome::Clean;
    return Outcome::NotClean;
}

PyObject* server_start(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        if (!start_server(*kServer.unwrap(self).state)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* server_stop(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        if (!stop_server(*kServer.unwrap(self).state, true)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* server_wait(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        ServerState& st = *kServer.unwrap(self).state;
        const runtime::Duration bound = st.config.stop_bound();
        const Outcome o = stop_and_wait(st, [bound](ServerHandle h) {
            return runtime::with_timeout(bound, ServerHandle::wait(std::move(h)));
        });
        if (o == Outcome::Interrupted) return nullptr;
        return py::str("stopped").release();
    });
}

PyObject* server_wait_ready(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        ServerState& st = *kServer.unwrap(self).state;
        auto handle_lock = lock_server_slot(st, st.handle_mutex);
        if (!handle_lock.owns_lock() || !st.handle) {
            return raise(Exc::LifecycleError, "server not started");
        }
        switch (st.handle->state()) {
            case LifecycleState::Created:
                return raise(Exc::LifecycleError, "server not started");
            case LifecycleState::Running:
                Py_RETURN_NONE;
            case LifecycleState::Starting:
                break;
            default:
                return raise(Exc::LifecycleError, "server is not running");
        }
        {
            auto runtime_lock = lock_server_slot(st, st.runtime_mutex);
            if (!runtime_lock.owns_lock() || !st.runtime) {
                return raise(Exc::LifecycleError, "server not started");
            }
            const runtime::RuntimeHandle rt = st.runtime->runtime.handle();
            bool was_interrupted = false;
            if (!on_own_pool(*st.runtime)) {
                Released gil;
                auto done = wait_on(rt, runtime::with_timeout(kReadinessLimit, st.handle->ready()),
                                    gil, true);
                was_interrupted = interrupted(done);
            }
            if (was_interrupted) return nullptr;
        }
        if (st.handle->state() == LifecycleState::Failed) {
            return raise(Exc::LifecycleError, "server failed during startup");
        }
        Py_RETURN_NONE;
    });
}

PyObject* server_shutdown(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        ServerState& st = *kServer.unwrap(self).state;
        auto handle_lock = lock_server_slot(st, st.handle_mutex);
        if (handle_lock.owns_lock() && st.handle) st.handle->shutdown();
        Py_RETURN_NONE;
    });
}

constexpr py::Param kForceParams[] = {{"timeout_secs"}};
constexpr py::Signature kForce{"force_shutdown", kForceParams};

// Seconds as a duration rounded to the nearest nanosecond; beyond the clock's range
// it saturates (a deadline that never fires). `secs` is finite and not negative.
runtime::Duration duration_from_float_secs(double secs) noexcept {
    const double whole = std::floor(secs);
    const double frac_ns = std::nearbyint((secs - whole) * 1e9);
    using Rep = runtime::Duration::rep;
    constexpr double kMaxWholeSecs = 9223372036.0;  // floor(INT64_MAX / 1e9)
    if (whole > kMaxWholeSecs) return runtime::Duration::max();
    Rep ns = 0;
    if (__builtin_mul_overflow(static_cast<Rep>(whole), Rep{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<Rep>(frac_ns), &ns)) {
        return runtime::Duration::max();
    }
    return runtime::Duration(ns);
}

PyObject* server_force_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kForce.parse(args, nargs, kwnames, a)) return nullptr;
        auto secs = a.f64_or(0, 10.0);
        if (!secs) return nullptr;
        // 2^64 seconds: no duration of ours holds more.
        if (!std::isfinite(*secs) || *secs < 0.0 || *secs >= 18446744073709551616.0) {
            return py::value_error(
                "timeout_secs must be a finite, non-negative number of seconds below 2**64");
        }
        const runtime::Duration grace = duration_from_float_secs(*secs);
        ServerState& st = *kServer.unwrap(self).state;
        const Outcome o = stop_and_wait(st, [grace](ServerHandle h) {
            return runtime::with_timeout(grace, ServerHandle::force_shutdown(std::move(h), grace));
        });
        switch (o) {
            case Outcome::Interrupted: return nullptr;
            case Outcome::NoHandle:
            case Outcome::Clean: return py::str("clean").release();
            case Outcome::NotClean: break;
        }
        return py::str("timeout").release();
    });
}

PyObject* server_enter(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        if (!start_server(*kServer.unwrap(self).state)) return nullptr;
        return py::Ref::borrow(self).release();
    });
}

constexpr py::Param kExitParams[] = {
    {"_exc_type", py::required}, {"_exc_value", py::required}, {"_traceback", py::required}};
constexpr py::Signature kExit{"__exit__", kExitParams};

PyObject* server_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kExit.parse(args, nargs, kwnames, a)) return nullptr;
        if (!stop_server(*kServer.unwrap(self).state, true)) return nullptr;
        Py_RETURN_FALSE;
    });
}

PyObject* get_state(PyObject* self, void*) noexcept {
    return py::guard([&]() -> PyObject* {
        ServerState& st = *kServer.unwrap(self).state;
        auto handle_lock = lock_server_slot(st, st.handle_mutex);
        if (handle_lock.owns_lock() && st.handle) {
            return py::str(server::lifecycle_state_name(st.handle->state())).release();
        }
        return py::str(st.started.load(std::memory_order_acquire) ? "stopped" : "created")
            .release();
    });
}

PyObject* get_addr(PyObject* self, void*) noexcept {
    return py::guard([&]() -> PyObject* {
        ServerState& st = *kServer.unwrap(self).state;
        auto addr_lock = lock_slot(st.addr_mutex);
        if (!st.addr) Py_RETURN_NONE;
        return py::str(*st.addr).release();
    });
}

PyObject* server_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        ServerState& st = *kServer.unwrap(self).state;
        auto addr_lock = lock_slot(st.addr_mutex);
        if (!st.addr) return py::str("<Server not started>").release();
        return py::str(fmt::format("<Server {}>", *st.addr)).release();
    });
}

PyMethodDef kMethods[] = {
    {"start", server_start, METH_NOARGS, "start($self)\n--\n\n"},
    {"stop", server_stop, METH_NOARGS, "stop($self)\n--\n\n"},
    {"wait_ready", server_wait_ready, METH_NOARGS, "wait_ready($self)\n--\n\n"},
    {"shutdown", server_shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"force_shutdown", py::cfunc(server_force_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "force_shutdown($self, timeout_secs=10.0)\n--\n\n"},
    {"wait", server_wait, METH_NOARGS, "wait($self)\n--\n\n"},
    {"__enter__", server_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", py::cfunc(server_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"addr", get_addr, nullptr, nullptr, nullptr},
    {"state", get_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&server_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&server_repr)},
    {0, nullptr},
};

}  // namespace

ServerState::~ServerState() {
    // The handle first (a shutdown request), then the runtime, which drops the server
    // task and its connections where they stand and waits for running handlers: never
    // with the GIL held, since those handlers need it to finish.
    handle.reset();
    if (!runtime) return;
    if (on_own_pool(*runtime)) {
        try {
            reap_later(std::nullopt, std::exchange(runtime, std::nullopt), {});
        } catch (...) {
            // No thread to be had: the runtime went with the failed hand-over, and a
            // runtime disposed of on its own pool thread hands the disposal on itself.
        }
        return;
    }
    if (gil_held_here()) {
        Released nogil;
        runtime->runtime.dispose();
        runtime.reset();
    } else {
        runtime->runtime.dispose();
        runtime.reset();
    }
}

int PyServer::traverse(visitproc visit, void* arg) noexcept {
    if (state) Py_VISIT(state->handler.get());
    return 0;
}

void PyServer::clear() noexcept {
    if (state) state->handler.reset();
}

py::Class<PyServer> kServer{
    {"builtins.Server",
     "Server(root, bind=\"127.0.0.1\", port=8000, policy=None, handler=None, public=False, "
     "max_connections=64, max_file_streams=32, max_python_callbacks=8, header_timeout_secs=10, "
     "connection_total_timeout_secs=60, handler_timeout_secs=30, "
     "graceful_shutdown_timeout_secs=10, request_body_mode=\"reject\", "
     "max_request_body_bytes=0, body_timeout_secs=30, incomplete_body_policy=\"close\")\n--\n\n",
     kSlots}};

}  // namespace corvane::native
