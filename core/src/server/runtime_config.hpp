#pragma once
// The limits a running server enforces, their builder with defaults, and their
// derivation from a static-serving configuration.

#include <cstdint>
#include <optional>

#include "static_files/config.hpp"
#include "static_files/limits.hpp"
#include "http/connection_info.hpp"
#include "server/errors.hpp"
#include "server/service.hpp"
#include "util/result.hpp"

namespace corvane::server {

using static_files::config::Duration;

// The body mode a server was configured with and its byte limit. Carried for the
// caller; requests take mode and limit from the service.
struct BodyModeSetting {
    RequestBodyMode mode = RequestBodyMode::Reject;
    std::uint64_t limit = 0;
    friend bool operator==(const BodyModeSetting&, const BodyModeSetting&) = default;
};

struct RuntimeConfig {
    BodyModeSetting request_body_mode;
    Duration header_read_timeout = Duration::from_secs(10);
    Duration connection_total_timeout = Duration::from_secs(60);
    Duration handler_timeout = Duration::from_secs(30);
    Duration body_read_timeout = Duration::from_secs(30);
    Duration graceful_shutdown_timeout = Duration::from_secs(10);
    // Bound when the builder was given no address; the fallback local address of a
    // connection whose own cannot be read.
    http::SocketAddr bind = http::SocketAddr::v4({127, 0, 0, 1}, 8000);
    std::uint64_t max_connections = 64;
    // Validated and carried; the file-stream semaphore is sized from the ServeConfig.
    std::uint64_t max_file_streams = 32;
    // The server's own request-body limit; requests get the smaller of it and the
    // service's.
    std::uint64_t max_request_body_bytes = 0;

    friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// One optional slot per field; build() fills the absent ones with the defaults and
// refuses the first zero count or duration ("max_connections must be > 0").
class RuntimeConfigBuilder {
public:
    RuntimeConfigBuilder& request_body_mode(RequestBodyMode mode, std::uint64_t limit) {
        body_mode_ = BodyModeSetting{mode, limit};
        return *this;
    }
    RuntimeConfigBuilder& header_read_timeout(Duration d) { header_read_ = d; return *this; }
    RuntimeConfigBuilder& connection_total_timeout(Duration d) { total_ = d; return *this; }
    RuntimeConfigBuilder& handler_timeout(Duration d) { handler_ = d; return *this; }
    RuntimeConfigBuilder& body_read_timeout(Duration d) { body_read_ = d; return *this; }
    RuntimeConfigBuilder& graceful_shutdown_timeout(Duration d) { grace_ = d; return *this; }
    RuntimeConfigBuilder& bind(http::SocketAddr a) { bind_ = a; return *this; }
    RuntimeConfigBuilder& max_connections(std::uint64_t n) { max_connections_ = n; return *this; }
    RuntimeConfigBuilder& max_file_streams(std::uint64_t n) { max_file_streams_ = n; return *this; }
    RuntimeConfigBuilder& max_request_body_bytes(std::uint64_t n) {
        max_body_ = n;
        return *this;
    }

    // ServerError::Config with the text of the first failed check.
    Result<RuntimeConfig, ServerError> build() const;

private:
    std::optional<BodyModeSetting> body_mode_;
    std::optional<Duration> header_read_, total_, handler_, body_read_, grace_;
    std::optional<http::SocketAddr> bind_;
    std::optional<std::uint64_t> max_connections_, max_file_streams_, max_body_;
};

// Every limit violation of the ServeConfig at once, as "{} must be {}: got {}" joined
// with "; "; otherwise its timeouts, counts and bind address with the body mode Reject.
Result<RuntimeConfig, ServerError> try_from_serve_config(const static_files::config::ServeConfig& serve);

}  // namespace corvane::server
