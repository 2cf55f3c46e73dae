/*
 * Starts a server and runs its accept loop until shutdown. The start functions meet in start_impl,
 * which advances the lifecycle, takes or opens the listener, builds the shared state, spawns the
 * loop and returns a handle with the shutdown sender and the task. The loop races each accept
 * against the shutdown signal and gives every admitted connection a permit and a task of its own.
 * After the signal it waits for those tasks up to the grace deadline, then aborts the rest. Handle
 * and loop share the lifecycle, which records how far the server has come.
 */
#include "server/server.hpp"

#include <algorithm>
#include <utility>

#include "ops/ops.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "server/net.hpp"
// Angle brackets: a quoted "service.hpp" would find server/service.hpp first.
#include "static_files/service.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::server {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

// When ec is set, socket and peer hold nothing usable; the loop tests ec first.
struct Accepted {
    error_code ec;
    tcp::socket socket;
    tcp::endpoint peer;
};

// The new socket is bound to io, which may belong to another worker than the listener's. The
// caller must keep the listener alive until the task ends.
Task<Accepted> accept_one(tcp::acceptor& listener, asio::any_io_executor io) {
    // The accept writes the peer address here by reference, so it has to live in the coroutine
    // frame across the wait.
    tcp::endpoint peer;
    auto op = listener.async_accept(io, peer, tuple_awaitable);
    auto [ec, socket] = co_await std::move(op);
    co_return Accepted{ec, std::move(socket), peer};
}

// Whatever ends the server task's frame early (a failure, an abort, the runtime going
// away), the lifecycle ends stopped, so that nobody waits for it forever.
struct StopOnExit {
    std::shared_ptr<Lifecycle> lifecycle;
    ~StopOnExit() {
        // The pointer is empty after an orderly shutdown, which has already marked the lifecycle
        // stopped.
        if (!lifecycle) return;
        (void)lifecycle->drain();
        (void)lifecycle->mark_stopped();
    }
};

// Each step uses the error_code form, so a failure comes back as a bind error instead of an
// exception. The acceptor closes itself on an early return.
Result<tcp::acceptor, ServerError> bind_listener(const asio::any_io_executor& io,
                                                 const http::SocketAddr& addr) {
    const tcp::endpoint ep = net::to_endpoint(addr);
    tcp::acceptor acceptor(io);
    error_code ec;
    if (acceptor.open(ep.protocol(), ec); ec) return err(ServerError::bind(net::io_error_from(ec)));
    // This must come before bind to have an effect. On POSIX systems it lets a restarted server
    // take its port again while old connections linger in TIME_WAIT.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
        return err(ServerError::bind(net::io_error_from(ec)));
    if (acceptor.bind(ep, ec); ec) return err(ServerError::bind(net::io_error_from(ec)));
    if (acceptor.listen(128, ec); ec) return err(ServerError::bind(net::io_error_from(ec)));
    return acceptor;
}

}  // namespace

// ----- builder ----------------------------------------------------------------------

ServerBuilder& ServerBuilder::runtime(RuntimeConfig config) {
    runtime_ = std::move(config);
    return *this;
}

ServerBuilder& ServerBuilder::serve_config(std::shared_ptr<const static_files::config::ServeConfig> config) {
    serve_config_ = std::move(config);
    return *this;
}

ServerBuilder& ServerBuilder::bind(http::SocketAddr address) {
    listener_.reset();  // a listener held before closes here
    listener_.emplace(address);
    return *this;
}

// Empties the builder whether or not it succeeds: a second call needs a new serve configuration,
// and a listener held by a failed build closes.
Result<Server, ServerError> ServerBuilder::build() {
    auto listener = std::exchange(listener_, std::nullopt);
    auto runtime = std::exchange(runtime_, std::nullopt);
    auto serve = std::exchange(serve_config_, nullptr);
    if (!serve) return err(ServerError::config("serve configuration required for static service"));
    // An explicit runtime configuration is used as it stands; the limits of the serve
    // configuration are turned into one only when none was given.
    if (!runtime) {
        auto derived = try_from_serve_config(*serve);
        if (!derived) return err(std::move(derived.error()));
        runtime = std::move(*derived);
    }
    return Server(std::move(*runtime), std::move(listener), std::move(serve),
                  std::make_shared<Lifecycle>());
}

// ----- start ------------------------------------------------------------------------

StaticService static_file_service() {
    return [](const engine::RequestHead& head, const static_files::config::ServeState& state) {
        return static_files::service::handle_request_with_metadata(head, state);
    };
}

Task<Result<ServerHandle, ServerError>> Server::start(Server server) {
    return start_impl(std::move(server), nullptr,
                      std::make_shared<const StaticService>(static_file_service()));
}

// A null service is not replaced by the static one: start_impl refuses it with a startup error.
Task<Result<ServerHandle, ServerError>> Server::start_with_service(Server server,
                                                                   std::shared_ptr<Service> service) {
    return start_impl(std::move(server), std::move(service), nullptr);
}

Task<Result<ServerHandle, ServerError>> Server::start_static(Server server,
                                                             StaticService static_service) {
    return start_impl(std::move(server), nullptr,
                      std::make_shared<const StaticService>(std::move(static_service)));
}

Task<Result<ServerHandle, ServerError>> Server::start_impl(
    Server server, std::shared_ptr<Service> service,
    std::shared_ptr<const StaticService> static_service) {
    // The loop is spawned on this runtime, so without a live one there is nowhere to run it.
    auto rt = runtime::RuntimeHandle::current();
    if (!rt || rt->is_disposed())
        co_return err(ServerError::startup("a server starts on a task of its runtime"));
    if (!service && !static_service)
        co_return err(ServerError::startup("no service to answer requests"));

    // The lifecycle moves before any socket is opened, so a start that it refuses leaves no
    // listener behind.
    std::shared_ptr<Lifecycle> lifecycle = server.lifecycle_;
    if (auto started = lifecycle->start(); !started) co_return err(std::move(started.error()));

    const asio::any_io_executor io = rt->executor();
    std::optional<tcp::acceptor> listener;
    // A listener that is already bound is taken over as it is. Otherwise the builder's address
    // applies, and after that the one in the runtime configuration.
    if (server.listener_ && std::holds_alternative<tcp::acceptor>(*server.listener_)) {
        listener.emplace(std::move(std::get<tcp::acceptor>(*server.listener_)));
    } else {
        const http::SocketAddr addr =
            server.listener_ ? std::get<http::SocketAddr>(*server.listener_)
                             : server.runtime_.bind;
        auto bound = bind_listener(io, addr);
        if (!bound) co_return err(std::move(bound.error()));
        listener.emplace(std::move(*bound));
    }
    server.listener_.reset();

    error_code ec;
    // The address is read back from the socket because binding to port 0 lets the system choose
    // the port; the handle then reports the real one.
    const tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) co_return err(ServerError::bind(net::io_error_from(ec)));

    auto state = static_files::config::ServeState::create(server.serve_config_);
    if (!state) co_return err(ServerError::config(state.error().to_string()));
    ops::emit_with([] { return ops::Event(1, ops::EventKind::RootInitialized, "root initialized"); });

    auto config = std::make_shared<const RuntimeConfig>(std::move(server.runtime_));
    // One permit stands for one open connection, so max_connections is the admission limit.
    auto admission = std::make_shared<runtime::Semaphore>(config->max_connections);
    runtime::BroadcastSender shutdown_sender;
    // The receiver exists before the handle is returned, so no shutdown request can be sent before
    // the loop has subscribed.
    runtime::BroadcastReceiver task_receiver = shutdown_sender.subscribe();

    // The server task stays with its listener, on the worker whose context holds it.
    runtime::JoinHandle<ShutdownResult> task = rt->spawn_on(
        rt->current_worker().value_or(0),
        accept_loop(std::move(*listener), config, std::move(*state), std::move(admission),
                    std::move(task_receiver), lifecycle, std::move(service),
                    std::move(static_service)));
    co_return ServerHandle(net::from_endpoint(local), std::move(shutdown_sender),
                           std::move(lifecycle), std::move(task));
}

// ----- the server task -------------------------------------------------------------

Task<bool> classify_accept_error(const IoError& error, const runtime::BroadcastReceiver& shutdown,
                                 AcceptBackoff& state) {
    // Returns true when the loop should end. Otherwise it pauses as decided, and the pause is
    // raced against shutdown so that a long backoff does not delay it; index 1 means the signal
    // came first.
    const AcceptErrorDecision decision = note_accept_error(error, state);
    if (decision.end_loop) co_return true;
    auto pause = runtime::sleep_for(decision.pause);
    auto signal = shutdown.recv();
    auto first = co_await runtime::race(std::move(pause), std::move(signal));
    co_return first.index() == 1;
}

Task<ShutdownResult> accept_loop(tcp::acceptor listener, std::shared_ptr<const RuntimeConfig> config,
                                 std::shared_ptr<const static_files::config::ServeState> serve_state,
                                 std::shared_ptr<runtime::Semaphore> admission,
                                 runtime::BroadcastReceiver shutdown,
                                 std::shared_ptr<Lifecycle> lifecycle,
                                 std::shared_ptr<Service> service,
                                 std::shared_ptr<const StaticService> static_service) {
    auto& counters = ops::global_counters();
    // If the lifecycle refuses to run, the loop ends before it accepts anything. The guard is made
    // only after this, so it does not act on that path.
    if (!lifecycle->mark_running()) co_return ShutdownResult::Clean;
    // Declared before the task set and so destroyed after it: on an early end the lifecycle is
    // marked stopped only once the set is gone.
    StopOnExit stop_on_exit{lifecycle};

    ops::emit_with([] { return ops::Event(1, ops::EventKind::ListenerReady, "accept loop started"); });

    const auto rt = runtime::RuntimeHandle::current();
    runtime::TaskSet tasks(rt ? *rt : runtime::RuntimeHandle());
    // Without a runtime, or with one that reports no workers, the count is 1 and the loop stays on
    // the listener's own executor. The later uses of rt are behind workers > 1, which implies that
    // rt is set.
    const std::size_t workers = rt ? std::max<std::size_t>(rt->worker_count(), 1) : 1;
    std::uint64_t next_id = 1;
    AcceptBackoff backoff;

    for (;;) {
        // The handle drains the lifecycle before it signals: a shutdown it requested is
        // seen here however busy the listener is.
        if (lifecycle->state() != LifecycleState::Running) break;
        // Connections go to the workers in turn: the socket is made on the chosen
        // worker's context and its task spawned there, so all of its I/O stays on one
        // thread and the workers share nothing per request.
        const std::size_t worker = workers > 1 ? rt->next_worker() : 0;
        const asio::any_io_executor io =
            workers > 1 ? rt->executor_of(worker) : listener.get_executor();
        auto accept = accept_one(listener, io);
        auto signal = shutdown.recv();
        // Index 0 is an accept result, index 1 the shutdown signal.
        auto first = co_await runtime::race(std::move(accept), std::move(signal));
        if (first.index() == 1) break;

        Accepted& accepted = std::get<0>(first);
        // Failed accepts are handled before the id and the counters, so they use up no id and are
        // not counted as accepted.
        if (accepted.ec) {
            const IoError error = net::io_error_from(accepted.ec);
            auto classified = classify_accept_error(error, shutdown, backoff);
            if (co_await std::move(classified)) break;
            continue;
        }
        // A successful accept ends a run of errors, so the next error starts again from the
        // shortest history.
        backoff.reset();

        // Rejected connections use up ids too: if 3 is rejected, the next connection is 4.
        const std::uint64_t id = next_id++;
        counters.add(ops::Counter::AcceptedConnections);
        counters.add(ops::Counter::ActiveConnections);
        ops::emit_with([id] {
            ops::Event e(0, ops::EventKind::ConnectionAccepted, "connection accepted");
            e.connection_id = id;
            return e;
        });

        // The loop does not wait for a permit, because waiting would hold up later accepts and the
        // shutdown signal. With the default of 64 permits all taken, the next connection is closed
        // at once, and the active count raised above is taken back.
        auto permit = admission->try_acquire();
        if (!permit) {
            counters.add(ops::Counter::RejectedConnections);
            counters.sub(ops::Counter::ActiveConnections);
            ops::emit_with([id] {
                ops::Event e(0, ops::EventKind::ConnectionRejected,
                             "connection rejected: admission limit");
                e.connection_id = id;
                return e;
            });
            error_code ignored;
            accepted.socket.close(ignored);
            continue;
        }

        error_code ec;
        const tcp::endpoint local_ep = accepted.socket.local_endpoint(ec);
        // A peer that has already gone can make this lookup fail; the configured address then
        // stands in and the connection goes on.
        const http::SocketAddr local = ec ? config->bind : net::from_endpoint(local_ep);
        // The permit moves along with the socket, so the loop no longer holds it. Each connection
        // gets its own shutdown receiver, while configuration and serve state are shared.
        ConnectionInputs inputs{std::move(accepted.socket),
                                net::from_endpoint(accepted.peer),
                                local,
                                std::move(*permit),
                                shutdown.resubscribe(),
                                serve_state,
                                config,
                                id};
        // The lambda captures the locals of this pass by reference and moves from inputs, so it
        // must be called once, before the pass ends. The cut handle is passed on to let the
        // connection task abort itself.
        tasks.spawn_on_cuttable(worker, [&](runtime::SelfAbort cut) {
            return connection_task(std::move(inputs), service, static_service, cut);
        });
    }

    // Shutdown.
    ops::emit_with([] { return ops::Event(1, ops::EventKind::ShutdownRequested, "shutdown requested"); });
    (void)lifecycle->drain();
    // The deadline is fixed once, so all connections share a single grace period, 10 seconds by
    // default, rather than getting a new one at each join.
    const runtime::Deadline grace =
        runtime::deadline_after(to_runtime(config->graceful_shutdown_timeout));

    bool timed_out = false;
    for (;;) {
        // Tested before each join, so a steady run of finishing tasks cannot carry the drain past
        // the deadline.
        if (runtime::Clock::now() >= grace) {
            timed_out = true;
            break;
        }
        auto joined = tasks.join_next_until(grace);
        const runtime::TaskSetNext next = co_await std::move(joined);
        // An empty set is the clean end: every connection task has been joined.
        if (next.kind == runtime::TaskSetNextKind::Empty) break;
        if (next.kind == runtime::TaskSetNextKind::TimedOut) {
            timed_out = true;
            break;
        }
        // A panicked task is reported and the drain goes on, so one failure does not cut the
        // others short.
        if (next.kind == runtime::TaskSetNextKind::Panicked) {
            ops::emit_with([] {
                return ops::Event(3, ops::EventKind::ConnectionPanic,
                                  "connection task panicked during drain");
            });
        }
    }

    std::uint64_t aborted = 0;
    if (timed_out) {
        ops::emit_with([] {
            return ops::Event(2, ops::EventKind::ForcedShutdownStarted,
                              "grace deadline exceeded, aborting remaining tasks");
        });
        // Aborting does not replace joining: the loop below still collects each task, so none is
        // left in the set when the lifecycle is marked stopped.
        tasks.abort_all();
        for (;;) {
            auto joined = tasks.join_next_until(runtime::kNever);
            const runtime::TaskSetNext next = co_await std::move(joined);
            if (next.kind == runtime::TaskSetNextKind::Empty ||
                next.kind == runtime::TaskSetNextKind::TimedOut)
                break;
            // Counts each task joined after the abort, including one that panicked or had finished
            // just before it. Tasks joined during the grace period are not in the number.
            ++aborted;
            if (next.kind == runtime::TaskSetNextKind::Panicked) {
                ops::emit_with([] {
                    return ops::Event(3, ops::EventKind::ConnectionPanic,
                                      "connection task panicked during forced shutdown");
                });
            }
        }
    }

    (void)lifecycle->mark_stopped();
    // Disarms the guard, since the lifecycle has just been marked stopped on the regular path.
    stop_on_exit.lifecycle.reset();
    // The result depends on the deadline alone: once it has passed, the outcome is Timeout even if
    // the abort then found no task left and the event says aborted=0.
    const ShutdownResult result = timed_out ? ShutdownResult::Timeout : ShutdownResult::Clean;
    counters.add(timed_out ? ops::Counter::TimedOutShutdowns : ops::Counter::CleanShutdowns);
    ops::emit_with([&] {
        return ops::Event(1, ops::EventKind::ShutdownComplete,
                          fmt::format("shutdown complete: {} (aborted={})", result, aborted));
    });
    co_return result;
}

}  // namespace corvane::server
