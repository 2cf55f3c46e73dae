/*
 * Produces a RuntimeConfig in two ways: from values set one by one over the defaults, or from the
 * limits of a static-serving configuration. Both return either a complete configuration or a
 * config error, but the builder stops at the first bad value while the conversion gathers them
 * all.
 */
#include "server/runtime_config.hpp"

#include <string>

#include <fmt/format.h>

namespace corvane::server {

// The builder is only read, so it can be built from again.
Result<RuntimeConfig, ServerError> RuntimeConfigBuilder::build() const {
    RuntimeConfig c;
    if (body_mode_) c.request_body_mode = *body_mode_;
    if (header_read_) c.header_read_timeout = *header_read_;
    if (total_) c.connection_total_timeout = *total_;
    if (handler_) c.handler_timeout = *handler_;
    if (body_read_) c.body_read_timeout = *body_read_;
    if (grace_) c.graceful_shutdown_timeout = *grace_;
    if (bind_) c.bind = *bind_;
    if (max_connections_) c.max_connections = *max_connections_;
    if (max_file_streams_) c.max_file_streams = *max_file_streams_;
    if (max_body_) c.max_request_body_bytes = *max_body_;

    // Checks run on the merged values, counts before durations: with max_connections and
    // handler_timeout both 0, only the first is reported. A body limit of 0 is not refused,
    // because it means that bodies are rejected.
    if (c.max_connections == 0) return err(ServerError::config("max_connections must be > 0"));
    if (c.max_file_streams == 0) return err(ServerError::config("max_file_streams must be > 0"));
    // The table points into c, so it must be used before c is returned.
    const std::pair<const Duration*, const char*> durations[] = {
        {&c.header_read_timeout, "header_read_timeout must be > 0"},
        {&c.connection_total_timeout, "connection_total_timeout must be > 0"},
        {&c.handler_timeout, "handler_timeout must be > 0"},
        {&c.body_read_timeout, "body_read_timeout must be > 0"},
        {&c.graceful_shutdown_timeout, "graceful_shutdown_timeout must be > 0"},
    };
    for (const auto& [d, text] : durations)
        if (d->is_zero()) return err(ServerError::config(text));
    return c;
}

Result<RuntimeConfig, ServerError> try_from_serve_config(const static_files::config::ServeConfig& serve) {
    const auto& l = serve.limits;
    if (auto checked = l.validate(); !checked) {
        std::string text;
        for (const auto& v : checked.error()) {
            // The separator goes in only before the second and later violations, so a single one
            // reads without a trailing "; ".
            if (!text.empty()) text += "; ";
            text += fmt::format("{} must be {}: got {}", v.field, v.requirement, v.value);
        }
        return err(ServerError::config(std::move(text)));
    }
    RuntimeConfig c;
    c.request_body_mode = BodyModeSetting{};
    c.header_read_timeout = l.header_read_timeout;
    c.connection_total_timeout = l.connection_total_timeout;
    c.handler_timeout = l.handler_timeout;
    c.body_read_timeout = l.body_read_timeout;
    c.graceful_shutdown_timeout = l.graceful_shutdown_timeout;
    c.bind = serve.bind;
    c.max_connections = l.max_connections;
    c.max_file_streams = l.max_file_streams;
    c.max_request_body_bytes = l.max_request_body_bytes;
    return c;
}

}  // namespace corvane::server
