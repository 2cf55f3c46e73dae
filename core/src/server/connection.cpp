#include "server/connection.hpp"

#include <utility>

#include "ops/ops.hpp"
#include "runtime/signal.hpp"
#include "runtime/time.hpp"
#include "server/pipeline.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::server {

namespace {

ops::Event with_id(ops::Event e, std::uint64_t id) {
    e.connection_id = id;
    return e;
}

Task<http::wire::Response> static_request(std::shared_ptr<const StaticService> service,
                                      std::shared_ptr<const static_files::config::ServeState> state,
                                      const engine::RequestHead& head) {
    co_return (*service)(head, *state);
}

// A connection task's admission: its permit and its place in the active-connections
// count, given back however the frame that holds it ends (also one that never ran).
class Admission {
public:
    Admission() = default;
    explicit Admission(runtime::SemaphorePermit permit) noexcept
        : permit_(std::move(permit)), counted_(true) {}
    Admission(Admission&& other) noexcept
        : permit_(std::move(other.permit_)), counted_(std::exchange(other.counted_, false)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
        if (counted_) ops::global_counters().sub(ops::Counter::ActiveConnections);
    }

private:
    runtime::SemaphorePermit permit_;
    bool counted_ = false;
};

engine::RequestHandler service_handler(std::shared_ptr<Service> service, http::SocketAddr peer,
                                       http::SocketAddr local, const RuntimeConfig& config,
                                       std::uint64_t connection_id) {
    auto ctx = std::make_shared<PipelineContext>();
    ctx->service = std::make_shared<ArcService>(std::move(service));
    ctx->tls = std::make_shared<const std::optional<http::TlsInfo>>();
    ctx->local_addr = local;
    ctx->remote_addr = peer;
    ctx->scheme = http::Scheme::Http;
    ctx->connection_id = connection_id;
    ctx->handler_timeout = to_runtime(config.handler_timeout);
    ctx->body_read_timeout = to_runtime(config.body_read_timeout);
    ctx->server_body_limit = config.max_request_body_bytes;

    std::shared_ptr<const PipelineContext> shared = std::move(ctx);
    return [shared](const engine::RequestHead& head, std::shared_ptr<engine::IncomingBody> body) {
        return handle_service_request(shared, head, std::move(body));
    };
}

engine::ServerOptions engine_options(const RuntimeConfig& config) {
    engine::ServerOptions options;
    options.header_read_timeout = to_runtime(config.header_read_timeout);
    options.keep_alive = true;
    return options;
}

// What the total deadline's alarm works with.
struct DeadlineWatch {
    engine::ServerConnection& conn;
    runtime::SelfAbort cut;
    runtime::Duration window;
    std::uint64_t connection_id;
};

// At the total deadline: a graceful close, then `window` for the exchange in progress
// to finish before the task cuts itself.
void total_deadline_passed(DeadlineWatch& w) {
    ops::global_counters().add(ops::Counter::ConnectionTotalTimeouts);
    ops::emit_with([&] {
        return with_id(ops::Event(2, ops::EventKind::ConnectionTotalTimeout, "connection total timeout"),
                       w.connection_id);
    });
    w.conn.graceful_shutdown();
    w.conn.set_alarm(runtime::deadline_after(w.window), [&w] { w.cut(); });
}

// The one coroutine frame of a connection task (connection_task only prepares its
// arguments, the engine connection included, so an idle connection holds no frame of
// its nor the socket and handler they were made from). The engine runs in this frame's
// coroutine, so `cut` (the task's own abort) reaches whatever the exchange awaits.
Task<void> serve_admitted(engine::ServerConnection conn, runtime::Deadline total_deadline,
                          runtime::Duration window, runtime::BroadcastReceiver shutdown,
                          std::uint64_t connection_id, Admission admission, runtime::SelfAbort cut) {
    (void)admission;
    // The total deadline is an alarm on the engine's own timer and the shutdown signal
    // a hook without a timer, so an idle connection holds one timer wait for all its
    // deadlines. Either asks the engine for a graceful close. After the total deadline
    // the exchange in progress gets the grace window to finish, then the task cuts
    // itself; after a shutdown the server task's grace deadline bounds it (and reports
    // the abort). The alarm runs on this task's thread (the connection's executor).
    DeadlineWatch watch{conn, cut, window, connection_id};
    runtime::BroadcastHook on_shutdown(shutdown);
    on_shutdown.arm([](void* c) { static_cast<engine::ServerConnection*>(c)->graceful_shutdown(); },
                    &conn);
    conn.set_alarm(total_deadline, [&watch] { total_deadline_passed(watch); });

    auto served = conn.serve_in_caller();
    const auto outcome = co_await std::move(served);
    if (conn.graceful_requested()) co_return;  // after a graceful close or a cut: no report

    if (outcome) {
        ops::emit_with([&] {
            return with_id(ops::Event(0, ops::EventKind::KeepAliveClosed, "connection closed"),
                           connection_id);
        });
    } else {
        ops::emit_with([&] {
            return with_id(ops::Event(0, ops::EventKind::ClientDisconnect,
                                      fmt::format("connection error: {}", outcome.error().message())),
                           connection_id);
        });
    }
}

}  // namespace

runtime::Duration to_runtime(const static_files::config::Duration& d) noexcept {
    return runtime::duration_from_secs_nanos(d.secs, d.nanos);
}

Task<void> connection_task(ConnectionInputs inputs, std::shared_ptr<Service> service,
                           std::shared_ptr<const StaticService> static_service,
                           runtime::SelfAbort cut) {
    engine::RequestHandler handler;
    if (service) {
        handler = service_handler(std::move(service), inputs.peer, inputs.local, *inputs.config,
                                  inputs.connection_id);
    } else {
        handler = [static_service, state = inputs.serve_state](
                      const engine::RequestHead& head, std::shared_ptr<engine::IncomingBody>) {
            return static_request(static_service, state, head);
        };
    }
    engine::ServerConnection conn(std::move(inputs.stream), std::move(handler),
                                  engine_options(*inputs.config));
    const RuntimeConfig& config = *inputs.config;
    return serve_admitted(std::move(conn),
                          runtime::deadline_after(to_runtime(config.connection_total_timeout)),
                          to_runtime(config.graceful_shutdown_timeout), std::move(inputs.shutdown),
                          inputs.connection_id, Admission(std::move(inputs.permit)), cut);
}

}  // namespace corvane::server
