#pragma once
// ClientConfig: the four settings of an HttpClient, validated when made and fixed
// afterwards; converted into the core configuration when a client is made.

#include <cstdint>
#include <optional>
#include <string>

#include "py/python.hpp"
#include "py/types.hpp"

#include "client/config.hpp"

namespace corvane::native::client {

struct PyClientConfig {
    double connect_timeout = 10.0;
    double request_timeout = 30.0;
    std::optional<std::uint64_t> max_response_body_bytes =
        corvane::client::kDefaultMaxResponseBodyBytes;
    bool verify_tls = true;
};

extern py::Class<PyClientConfig> kClientConfig;

// The core value: the limit and the flag copied, each timeout rounded to the
// nearest nanosecond (2^64 s or more saturates: a deadline that never fires).
corvane::client::ClientConfig to_core(const PyClientConfig& config) noexcept;

// Seconds as a decimal without exponent: the shortest digits that read back as the
// same double, no fraction when whole ("10", "0.25", "0.0000001", "-0").
std::string seconds_text(double value);

}  // namespace corvane::native::client
