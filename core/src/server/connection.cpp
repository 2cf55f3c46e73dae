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

}  // namespace

runtime::Duration to_runtime(const static_files::config::Duration& d) noexcept {
    return runtime::duration_from_secs_nanos(d.secs, d.nanos);
}

Task<void> serve_connection(asio::ip::tcp::socket stream, engine::RequestHandler handler,
                            std::shared_ptr<const RuntimeConfig> config,
                            runtime::BroadcastReceiver shutdown, std::uint64_t connection_id) {
    engine::ServerOptions options;
    options.header_read_timeout = to_runtime(config->header_read_timeout);
    options.keep_alive = true;
    engine::ServerConnection conn(std::move(stream), std::move(handler), options);

    const runtime::Deadline total =
        runtime::deadline_after(to_runtime(config->connection_total_timeout));
    const runtime::Duration window = to_runtime(config->graceful_shutdown_timeout);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;

    // The served connection ends early through `cut`: an abort of this task, or the
    // end of the window after the total deadline.
    asio::cancellation_signal cut;
    bool closing = false;

    // The total deadline and the shutdown signal are watched by one timer with a
    // callback rather than by a coroutine racing serve(): an idle connection then
    // holds one pending wait for both. Either asks the engine for a graceful close.
    // After the total deadline the exchange in progress gets `window` to finish; after
    // a shutdown the server task's grace deadline bounds it (and reports the abort).
    runtime::BroadcastWatch watch(shutdown, ex);
    watch.arm(total, [&](bool message) {
        if (!message) {
            ops::global_counters().add(ops::Counter::ConnectionTotalTimeouts);
            ops::emit_with([&] {
                return with_id(ops::Event(2, ops::EventKind::ConnectionTotalTimeout,
                                          "connection total timeout"),
                               connection_id);
            });
        }
        closing = true;
        conn.graceful_shutdown();
        if (!message) {
            watch.arm(
                runtime::deadline_after(window),
                [&cut](bool) { cut.emit(asio::cancellation_type::terminal); }, false);
        }
    });

    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    cs.slot().assign([&cut](asio::cancellation_type type) { cut.emit(type); });
    auto served = asio::co_spawn(ex, conn.serve(),
                                 asio::bind_cancellation_slot(cut.slot(), tuple_awaitable));
    auto result = co_await std::move(served);
    cs.slot().clear();
    // Named, not a structured binding: the event lambdas below capture it.
    const auto& outcome = std::get<1>(result);
    if (closing || std::get<0>(result)) co_return;  // after a graceful close or a cut: no report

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

Task<void> serve_connection_with_service(asio::ip::tcp::socket stream,
                                         std::shared_ptr<Service> service,
                                         http::SocketAddr peer,
                                         http::SocketAddr local,
                                         std::shared_ptr<const RuntimeConfig> config,
                                         runtime::BroadcastReceiver shutdown,
                                         std::uint64_t connection_id) {
    auto ctx = std::make_shared<PipelineContext>();
    ctx->service = std::make_shared<ArcService>(std::move(service));
    ctx->tls = std::make_shared<const std::optional<http::TlsInfo>>();
    ctx->local_addr = local;
    ctx->remote_addr = peer;
    ctx->scheme = http::Scheme::Http;
    ctx->connection_id = connection_id;
    ctx->handler_timeout = to_runtime(config->handler_timeout);
    ctx->body_read_timeout = to_runtime(config->body_read_timeout);
    ctx->server_body_limit = config->max_request_body_bytes;

    std::shared_ptr<const PipelineContext> shared = std::move(ctx);
    engine::RequestHandler handler = [shared](const engine::RequestHead& head,
                                              std::shared_ptr<engine::IncomingBody> body) {
        return handle_service_request(shared, head, std::move(body));
    };
    auto served = serve_connection(std::move(stream), std::move(handler), std::move(config),
                                   std::move(shutdown), connection_id);
    co_await std::move(served);
}

Task<void> connection_task(ConnectionInputs inputs, std::shared_ptr<Service> service,
                           std::shared_ptr<const StaticService> static_service) {
    // Runs however the frame ends, an abort included.
    struct Release {
        runtime::SemaphorePermit permit;
        ~Release() { ops::global_counters().sub(ops::Counter::ActiveConnections); }
    } release{std::move(inputs.permit)};

    if (service) {
        auto served = serve_connection_with_service(
            std::move(inputs.stream), std::move(service), inputs.peer, inputs.local,
            std::move(inputs.config), std::move(inputs.shutdown), inputs.connection_id);
        co_await std::move(served);
        co_return;
    }
    auto state = inputs.serve_state;
    engine::RequestHandler handler = [static_service, state](const engine::RequestHead& head,
                                                             std::shared_ptr<engine::IncomingBody>) {
        return static_request(static_service, state, head);
    };
    auto served = serve_connection(std::move(inputs.stream), std::move(handler),
                                   std::move(inputs.config), std::move(inputs.shutdown),
                                   inputs.connection_id);
    co_await std::move(served);
}

}  // namespace corvane::server
