/*
 * Builds the configuration a server has before anything is overridden.
 */
#include "config.hpp"

namespace corvane::config {

ServeConfig ServeConfig::defaults() {
    ServeConfig c;
    // A relative path, so it means the working directory of the process when the path is used.
    c.root = ".";
    c.limits.max_connections = 64;
    c.limits.max_file_streams = 32;
    c.limits.max_request_body_bytes = 0;
    c.limits.listing_limit = 4096;
    c.limits.reserved_count_1 = 1048576;
    c.limits.reserved_count_2 = 255;
    c.limits.stream_chunk_size = 8192;
    c.limits.header_read_timeout = Duration::from_secs(10);
    c.limits.connection_total_timeout = Duration::from_secs(60);
    c.limits.handler_timeout = Duration::from_secs(30);
    c.limits.body_read_timeout = Duration::from_secs(30);
    c.limits.graceful_shutdown_timeout = Duration::from_secs(10);
    c.reserved_duration = Duration::from_secs(30);
    // The loopback address accepts connections from this machine only; serving other hosts takes a
    // different bind.
    c.bind = primitives::SocketAddr::v4({127, 0, 0, 1}, 8000);
    c.policy = fs::StaticPolicy{};
    return c;
}

}  // namespace corvane::config
