#pragma once
// The per-request function of a server with a Service: the request checks in a fixed
// order, the body policy (refuse, buffer or stream the body), the call under its
// timeout, and the conversion of the outcome into the engine's response. Every
// outcome is a response; every refusal, timeout and failure is also an event.

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/incoming_body.hpp"
#include "http/message.hpp"
#include "engine/request_head.hpp"
#include "http/connection_info.hpp"
#include "runtime/asio.hpp"
#include "runtime/time.hpp"
#include "server/service.hpp"

namespace corvane::server {

// What every request of one connection shares; made once per connection.
struct PipelineContext {
    std::shared_ptr<ArcService> service;  // the connection's own cell
    std::shared_ptr<const std::optional<http::TlsInfo>> tls;
    http::SocketAddr local_addr;
    http::SocketAddr remote_addr;
    http::Scheme scheme = http::Scheme::Http;
    std::uint64_t connection_id = 0;
    runtime::Duration handler_timeout{};
    runtime::Duration body_read_timeout{};
    std::uint64_t server_body_limit = 0;  // RuntimeConfig::max_request_body_bytes
};

// The head stays valid until the returned task completes (the engine's promise).
Task<http::wire::Response> handle_service_request(std::shared_ptr<const PipelineContext> ctx,
                                              const engine::RequestHead& head,
                                              std::shared_ptr<engine::IncomingBody> body);

enum class DiscardOutcome : std::uint8_t { Done, Elapsed };

// At most this many bytes of a refused body are read away; the connection then closes.
inline constexpr std::uint64_t kDiscardByteLimit = 1024 * 1024;

// Reads a refused body away and drops it: Done at its end or at its first error,
// Elapsed when `bound` passes while no data is ready or when more than `byte_limit`
// bytes have come.
Task<DiscardOutcome> discard_request_body(std::shared_ptr<engine::IncomingBody> body,
                                          runtime::Duration bound,
                                          std::uint64_t byte_limit = kDiscardByteLimit);

}  // namespace corvane::server
