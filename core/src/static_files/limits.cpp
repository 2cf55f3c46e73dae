/*
 * Checks a set of limits field by field and gathers the failures in a list, so one call reports
 * them together instead of stopping at the first.
 */
#include "static_files/limits.hpp"

#include <fmt/format.h>

namespace corvane::static_files::config {

Result<void, std::vector<LimitsError>> Limits::validate() const {
    std::vector<LimitsError> errors;
    auto count = [&](std::uint64_t v, std::string_view name) {
        if (v == 0) errors.push_back({"0", name, "> 0"});
    };
    auto duration = [&](const Duration& d, std::string_view name) {
        if (d.is_zero()) errors.push_back({"0s", name, "> 0"});
    };

    // max_request_body_bytes and listing_limit are left out, so zero passes for both.
    count(max_connections, "max_connections");
    count(max_file_streams, "max_file_streams");
    duration(header_read_timeout, "header_read_timeout");
    duration(connection_total_timeout, "connection_total_timeout");
    duration(handler_timeout, "handler_timeout");
    duration(body_read_timeout, "body_read_timeout");
    duration(graceful_shutdown_timeout, "graceful_shutdown_timeout");
    // Both bounds are inclusive: 64 and 1048576 pass, 63 and 1048577 fail. The requirement texts
    // repeat these numbers, so change them along with the constants.
    if (stream_chunk_size < min_stream_chunk_size) {
        errors.push_back({fmt::format("{}", stream_chunk_size), "stream_chunk_size", ">= 64"});
    } else if (stream_chunk_size > max_stream_chunk_size) {
        errors.push_back(
            {fmt::format("{}", stream_chunk_size), "stream_chunk_size", "<= 1048576 (1 MiB)"});
    }

    if (errors.empty()) return {};
    return err(std::move(errors));
}

}  // namespace corvane::static_files::config
