#pragma once
// The static-serving configuration of a server, made once and shared read-only.

#include <filesystem>

#include "fs.hpp"
#include "limits.hpp"
#include "primitives/connection_info.hpp"

namespace corvane::config {

struct ServeConfig {
    std::filesystem::path root;
    Limits limits;
    // Carried with its default (30 s); nothing reads it.
    Duration reserved_duration;
    primitives::SocketAddr bind;
    fs::StaticPolicy policy;

    // Root ".", the default limits, 127.0.0.1:8000, every policy flag off.
    static ServeConfig defaults();

    friend bool operator==(const ServeConfig&, const ServeConfig&) = default;
};

}  // namespace corvane::config
