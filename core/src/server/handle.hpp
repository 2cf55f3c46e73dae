#pragma once
// What starting a server returns: the caller's grip on the running server. It reads
// the state, requests a graceful shutdown, waits for readiness, waits for the end, or
// ends the server within a grace period.
//
// The handle is not shared: callers that use it from several threads guard it. The
// asynchronous operations run on the server's runtime; the ones that consume the
// handle take it by value:
//
//     auto result = runtime.block_on(ServerHandle::wait(std::move(handle)));

#include <memory>
#include <optional>

#include "http/connection_info.hpp"
#include "runtime/asio.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "server/errors.hpp"
#include "server/lifecycle.hpp"
#include "util/result.hpp"

namespace corvane::server {

class ServerHandle {
public:
    ServerHandle(http::SocketAddr local_addr, runtime::BroadcastSender shutdown_sender,
                 std::shared_ptr<Lifecycle> lifecycle,
                 runtime::JoinHandle<ShutdownResult> task);
    // A moved-from handle holds nothing and requests nothing when dropped.
    ServerHandle(ServerHandle&& other) noexcept;
    ServerHandle& operator=(ServerHandle&& other) noexcept;
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    // Requests a shutdown while the handle still holds the server task.
    ~ServerHandle();

    // The bound address (with the port the system chose for port 0).
    const http::SocketAddr& local_addr() const noexcept { return local_addr_; }
    LifecycleState state() const noexcept { return lifecycle_->state(); }
    const std::shared_ptr<Lifecycle>& lifecycle() const noexcept { return lifecycle_; }
    bool holds_task() const noexcept { return task_.has_value(); }

    // Moves the lifecycle from running to draining and sends the shutdown signal;
    // returns at once, never fails, harmless when repeated.
    void shutdown();

    // Success once the server runs; Startup "server failed during startup" for a
    // failed one, Config "unexpected state after ready: {}" for any other state. Safe
    // to await after the handle itself has been moved.
    Task<Result<void, ServerError>> ready() const;

    // Returns when the server has stopped (subscribes before it reads the state).
    Task<void> wait_internal() const;

    // Requests a shutdown unless the server has stopped, waits for the server task and
    // returns its result (Clean when the handle no longer holds it).
    static Task<Result<ShutdownResult, ServerError>> wait(ServerHandle handle);

    // Requests a shutdown and waits at most `grace` for the server to stop: Forced when
    // the grace ends first (nothing is aborted; the server task goes on to its own
    // grace deadline), otherwise the server task's own result.
    static Task<Result<ShutdownResult, ServerError>> force_shutdown(ServerHandle handle,
                                                                    runtime::Duration grace);

private:
    static Task<Result<ShutdownResult, ServerError>> take_result(ServerHandle& handle);

    http::SocketAddr local_addr_;
    std::optional<runtime::BroadcastSender> shutdown_sender_;
    std::shared_ptr<Lifecycle> lifecycle_;
    std::optional<runtime::JoinHandle<ShutdownResult>> task_;
};

}  // namespace corvane::server
