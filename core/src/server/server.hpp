#pragma once
// A server put together and started: ServerBuilder builds a Server from a runtime
// configuration, a static-serving configuration and a bind address; starting it
// binds the listener, pins the root and spawns the server task (the accept loop,
// then the drain) on the current runtime, returning a ServerHandle.
//
//     ServerBuilder b;
//     b.runtime(std::move(runtime_config)).serve_config(serve_config).bind(addr);
//     auto server = b.build();                      // Result<Server, ServerError>
//     auto handle = runtime.block_on(Server::start_with_service(std::move(*server), svc));

#include <memory>
#include <optional>
#include <variant>

#include "static_files/config.hpp"
#include "http/connection_info.hpp"
#include "runtime/asio.hpp"
#include "runtime/signal.hpp"
#include "server/accept_errors.hpp"
#include "server/connection.hpp"
#include "server/errors.hpp"
#include "server/handle.hpp"
#include "server/lifecycle.hpp"
#include "server/runtime_config.hpp"
#include "server/service.hpp"
#include "util/result.hpp"

namespace corvane::server {

// Where the listening socket comes from: an address bound at start, or a listener
// already bound and listening (used unchanged).
using ListenerSource = std::variant<http::SocketAddr, asio::ip::tcp::acceptor>;

class Server {
public:
    Server(Server&&) noexcept = default;
    Server& operator=(Server&&) noexcept = default;

    const RuntimeConfig& runtime_config() const noexcept { return runtime_; }
    const std::shared_ptr<const static_files::config::ServeConfig>& serve_config() const noexcept {
        return serve_config_;
    }
    const std::shared_ptr<Lifecycle>& lifecycle() const noexcept { return lifecycle_; }

    // Every request answered by the static file service. Run on the runtime that is
    // to own the server.
    static Task<Result<ServerHandle, ServerError>> start(Server server);
    // Every request handed to `service` through the request pipeline; one instance
    // serves every connection.
    static Task<Result<ServerHandle, ServerError>> start_with_service(
        Server server, std::shared_ptr<Service> service);
    // As start, with the static answers given by `static_service`.
    static Task<Result<ServerHandle, ServerError>> start_static(Server server,
                                                                StaticService static_service);

private:
    friend class ServerBuilder;
    Server(RuntimeConfig runtime, std::optional<ListenerSource> listener,
           std::shared_ptr<const static_files::config::ServeConfig> serve_config,
           std::shared_ptr<Lifecycle> lifecycle)
        : runtime_(std::move(runtime)),
          listener_(std::move(listener)),
          serve_config_(std::move(serve_config)),
          lifecycle_(std::move(lifecycle)) {}

    static Task<Result<ServerHandle, ServerError>> start_impl(
        Server server, std::shared_ptr<Service> service,
        std::shared_ptr<const StaticService> static_service);

    RuntimeConfig runtime_;
    std::optional<ListenerSource> listener_;
    std::shared_ptr<const static_files::config::ServeConfig> serve_config_;
    std::shared_ptr<Lifecycle> lifecycle_;
};

class ServerBuilder {
public:
    ServerBuilder() = default;

    ServerBuilder& runtime(RuntimeConfig config);
    ServerBuilder& serve_config(std::shared_ptr<const static_files::config::ServeConfig> config);
    // Replaces any listener held before (closing it).
    ServerBuilder& bind(http::SocketAddr address);

    // Config "serve configuration required for static service" without a
    // ServeConfig; without a RuntimeConfig one is derived from the ServeConfig.
    Result<Server, ServerError> build();

private:
    std::optional<RuntimeConfig> runtime_;
    std::optional<ListenerSource> listener_;
    std::shared_ptr<const static_files::config::ServeConfig> serve_config_;
};

// The answers of the static file service (core/src/service).
StaticService static_file_service();

// The body of the server task: accepts until the shutdown signal or an unusable
// listener, then drains the connection tasks within the grace period.
Task<ShutdownResult> accept_loop(asio::ip::tcp::acceptor listener,
                                 std::shared_ptr<const RuntimeConfig> config,
                                 std::shared_ptr<const static_files::config::ServeState> serve_state,
                                 std::shared_ptr<runtime::Semaphore> admission,
                                 runtime::BroadcastReceiver shutdown,
                                 std::shared_ptr<Lifecycle> lifecycle,
                                 std::shared_ptr<Service> service,
                                 std::shared_ptr<const StaticService> static_service);

// One failed accept: counts and reports it, pauses when it is retried (the shutdown
// signal cuts the pause short). True when the loop must end.
Task<bool> classify_accept_error(const IoError& error, const runtime::BroadcastReceiver& shutdown,
                                 AcceptBackoff& state);

}  // namespace corvane::server
