/*
 * Supplies the default settings and turns a finished configuration into the state that connections
 * share: the root is pinned first, then the stream permits are made, and both are bundled with the
 * configuration they came from.
 */
#include "static_files/config.hpp"

#include <algorithm>

#include "runtime/semaphore.hpp"

namespace corvane::static_files::config {

ServeConfig ServeConfig::defaults() {
    ServeConfig c;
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
    c.bind = http::SocketAddr::v4({127, 0, 0, 1}, 8000);
    c.policy = fs::StaticPolicy{};
    return c;
}

Result<std::shared_ptr<const ServeState>, IoError> ServeState::create(
    std::shared_ptr<const ServeConfig> config) {
    // Runs before the semaphore exists, so the early return on failure leaves nothing to undo.
    auto pinned = fs::PinnedRoot::create(config->root);
    if (!pinned) return err(std::move(pinned).error());
    auto root = std::make_shared<const fs::PinnedRoot>(std::move(*pinned));
    // The default of 32 passes unchanged; a count above kMaxPermits is cut to it here, while
    // config() still reports the larger number.
    auto permits = std::min(config->limits.max_file_streams, runtime::Semaphore::kMaxPermits);
    auto file_streams = std::make_shared<runtime::Semaphore>(permits);
    // `config` is moved from here, so its root and limits have to be read above.
    return std::make_shared<const ServeState>(Key{}, std::move(config), std::move(root),
                                              std::move(file_streams));
}

}  // namespace corvane::static_files::config
