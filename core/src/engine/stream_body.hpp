#pragma once
// Streamed response bodies: the engine pulls chunks until the end (nullopt) or an
// error. The engine stops writing after the content-length it announced; a body that
// ends early or fails makes the engine abort the connection.

#include <cstdint>
#include <optional>

#include "http/message.hpp"
#include "runtime/asio.hpp"
#include "util/bytes.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace corvane::engine {

class StreamBody {
public:
    virtual ~StreamBody() = default;
    // The next chunk, or nullopt at the end of the body.
    virtual Task<Result<std::optional<Bytes>, IoError>> next_chunk() = 0;
    // The next chunk when it is already at hand, so that the engine can write it
    // together with the one it awaited; nullopt when getting it would need
    // next_chunk() (which also reports the end and errors).
    virtual std::optional<Bytes> next_ready() { return std::nullopt; }
};

}  // namespace corvane::engine
