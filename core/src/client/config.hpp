#pragma once
// The core client configuration: what the exchange reads from an HttpClient.
// Timeouts are durations of whole seconds (u64) and nanoseconds, so every value a
// Python float below 2^64 s names fits; deadlines built from them saturate.

#include <cstdint>
#include <optional>

namespace corvane::client {

struct ClientDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // 0 to 999999999

    static constexpr ClientDuration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
    static constexpr ClientDuration max() noexcept { return {UINT64_MAX, 999'999'999}; }

    // runtime::secs_nanos_from_f64: nearest nanosecond, ties to even; NaN, negative
    // values and zero give zero; 2^64 s or more (and +inf) saturate to max().
    static ClientDuration from_secs_f64(double secs) noexcept;

    constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
    friend bool operator==(const ClientDuration&, const ClientDuration&) = default;
};

inline constexpr std::uint64_t kDefaultMaxResponseBodyBytes = 10'485'760;

struct ClientConfig {
    // Largest accepted response body; nullopt means no limit. A body of exactly this
    // size is accepted.
    std::optional<std::uint64_t> max_response_body_bytes = kDefaultMaxResponseBodyBytes;
    // Establishing the connection, name lookup included.
    ClientDuration connect_timeout = ClientDuration::from_secs(10);
    // The exchange once connected: sending, response head and whole body.
    ClientDuration request_timeout = ClientDuration::from_secs(30);
    // Kept and copied; nothing reads it (https is refused).
    bool verify_tls = true;

    friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

}  // namespace corvane::client
