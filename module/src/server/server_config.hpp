#pragma once
// The configuration of a _native.Server: its seventeen constructor keywords, checked
// once in their fixed order, and what start, stop and wait read of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_info.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"
#include "runtime/time.hpp"
#include "server/service.hpp"
#include "static_files/secure_root.hpp"

namespace corvane::native {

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
    runtime::Duration stop_bound() const noexcept;
};

// The constructor's arguments as a configuration, with the handler object (borrowed,
// null when absent or None); nullopt with the exception set when they are refused.
struct ParsedServer {
    ServerConfig config;
    PyObject* handler;
};
std::optional<ParsedServer> parse_server_args(PyObject* args, PyObject* kwargs);

// "host:port" parsed as a socket address.
std::optional<http::SocketAddr> parse_bind(std::string_view bind, std::uint16_t port);

}  // namespace corvane::native
