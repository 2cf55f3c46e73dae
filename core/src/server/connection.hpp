#pragma once
// The task of one admitted connection: the engine serves it with a per-request
// function, bounded by the connection's total deadline and by the shutdown signal
// (both end in a graceful close); the task reports how the connection ended and gives
// its admission permit back when it ends, however it ends.

#include <cstdint>
#include <functional>
#include <memory>

#include "static_files/config.hpp"
#include "http/message.hpp"
#include "engine/request_head.hpp"
#include "engine/server_connection.hpp"
#include "http/connection_info.hpp"
#include "runtime/asio.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "server/runtime_config.hpp"
#include "server/service.hpp"

namespace corvane::server {

// The answer of a server without a Service to one request. It reads the request head
// only (the body is never read) and may stream a file from the ServeState's root.
using StaticService =
    std::function<http::wire::Response(const engine::RequestHead&, const static_files::config::ServeState&)>;

// Runtime durations from configured ones; a duration beyond the clock never fires.
runtime::Duration to_runtime(const static_files::config::Duration& d) noexcept;

// What the server task hands to each connection task.
struct ConnectionInputs {
    asio::ip::tcp::socket stream;
    http::SocketAddr peer;
    http::SocketAddr local;
    runtime::SemaphorePermit permit;
    runtime::BroadcastReceiver shutdown;
    std::shared_ptr<const static_files::config::ServeState> serve_state;
    std::shared_ptr<const RuntimeConfig> config;
    std::uint64_t connection_id = 0;
};

// The connection task: serves the connection with the static service, or with the
// pipeline when `service` is set, then lowers the active-connections counter and
// releases the permit (also when the task is aborted). Every outcome becomes an event.
// After the graceful close at the total deadline, the exchange in progress gets at
// most `graceful_shutdown_timeout` to finish before `cut` aborts the task, so a peer
// that stops reading cannot keep the connection. After the graceful close on
// shutdown, the server task's grace deadline ends it. Spawn it with
// TaskSet::spawn_on_cuttable, whose SelfAbort is `cut`.
Task<void> connection_task(ConnectionInputs inputs, std::shared_ptr<Service> service,
                           std::shared_ptr<const StaticService> static_service,
                           runtime::SelfAbort cut);

}  // namespace corvane::server
