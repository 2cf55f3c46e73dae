#pragma once
// The counts and timeouts that bound a server, and their validation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace corvane::static_files::config {

// Whole seconds plus nanoseconds (below 1e9); zero only when both parts are zero.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
    static constexpr Duration from_nanos(std::uint64_t n) noexcept {
        return {n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
    }
    constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }

    friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

inline constexpr std::uint64_t min_stream_chunk_size = 64;
inline constexpr std::uint64_t max_stream_chunk_size = 1048576;

// One violation. Rendered by the server configuration as "{field} must be
// {requirement}: got {value}".
struct LimitsError {
    std::string value;             // "0", "0s", or the decimal digits of the number
    std::string_view field;        // the field's name, e.g. "max_file_streams"
    std::string_view requirement;  // "> 0", ">= 64" or "<= 1048576 (1 MiB)"

    friend bool operator==(const LimitsError&, const LimitsError&) = default;
};

// A plain value. Its defaults are the ones ServeConfig::defaults() writes; a
// value-initialised Limits is all zeros.
struct Limits {
    std::uint64_t max_connections = 0;
    std::uint64_t max_file_streams = 0;
    std::uint64_t max_request_body_bytes = 0;
    std::uint64_t listing_limit = 0;
    // Carried with their defaults (1048576 and 255); nothing reads them.
    std::uint64_t reserved_count_1 = 0;
    std::uint64_t reserved_count_2 = 0;
    std::uint64_t stream_chunk_size = 0;
    Duration header_read_timeout;
    Duration connection_total_timeout;
    Duration handler_timeout;
    Duration body_read_timeout;
    Duration graceful_shutdown_timeout;

    // Every violation, in check order; never an empty list on failure.
    Result<void, std::vector<LimitsError>> validate() const;

    friend bool operator==(const Limits&, const Limits&) = default;
};

}  // namespace corvane::static_files::config
