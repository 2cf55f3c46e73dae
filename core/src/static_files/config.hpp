#pragma once
// The static-serving configuration of a server, made once and shared read-only, and
// the per-server state a started server builds from it.

#include <filesystem>
#include <memory>
#include <utility>

#include "fs/fs.hpp"
#include "static_files/limits.hpp"
#include "http/connection_info.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace corvane::runtime {
class Semaphore;  // runtime/semaphore.hpp; kept out of here so this header stays Boost-free
}

namespace corvane::static_files::config {

struct ServeConfig {
    std::filesystem::path root;
    Limits limits;
    // Carried with its default (30 s); nothing reads it.
    Duration reserved_duration;
    http::SocketAddr bind;
    fs::StaticPolicy policy;

    // Root ".", the default limits, 127.0.0.1:8000, every policy flag off.
    static ServeConfig defaults();

    friend bool operator==(const ServeConfig&, const ServeConfig&) = default;
};

// What a started server serves from: its configuration, the pinned root and the
// file-stream semaphore. Immutable and shared; read from every connection task
// without a lock. The semaphore is the one shared counter.
class ServeState {
    struct Key {};

public:
    // Pins `config->root` and makes `config->limits.max_file_streams` file-stream
    // permits (at most Semaphore::kMaxPermits; larger counts are clamped). When the
    // root cannot be pinned, the error comes back unchanged and nothing is created.
    static Result<std::shared_ptr<const ServeState>, IoError> create(
        std::shared_ptr<const ServeConfig> config);

    const ServeConfig& config() const noexcept { return *config_; }
    const std::shared_ptr<const ServeConfig>& shared_config() const noexcept { return config_; }
    const std::shared_ptr<const fs::PinnedRoot>& root() const noexcept { return root_; }
    // Permits are taken without waiting (try_acquire) for each streamed file body.
    const std::shared_ptr<runtime::Semaphore>& file_streams() const noexcept {
        return file_streams_;
    }

    ServeState(Key, std::shared_ptr<const ServeConfig> config,
               std::shared_ptr<const fs::PinnedRoot> root,
               std::shared_ptr<runtime::Semaphore> file_streams) noexcept
        : config_(std::move(config)), root_(std::move(root)), file_streams_(std::move(file_streams)) {}

private:
    std::shared_ptr<const ServeConfig> config_;
    std::shared_ptr<const fs::PinnedRoot> root_;
    std::shared_ptr<runtime::Semaphore> file_streams_;
};

}  // namespace corvane::static_files::config
