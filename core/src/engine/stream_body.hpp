#pragma once
// Streamed response bodies: the engine pulls chunks until the end (nullopt) or an
// error. The engine stops writing after the content-length it announced; a body that
// ends early or fails makes the engine abort the connection.
//
// A body whose bytes lie in an open file may also hand out slices of it, which the
// engine sends straight from the file (sendfile) instead of copying them through
// next_chunk().

#include <cstdint>
#include <optional>

#include "http/message.hpp"
#include "runtime/asio.hpp"
#include "util/bytes.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace corvane::engine {

// `length` bytes of the open file `fd` from `offset`.
struct FileSlice {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class StreamBody {
public:
    virtual ~StreamBody() = default;
    // The next chunk, or nullopt at the end of the body.
    virtual Task<Result<std::optional<Bytes>, IoError>> next_chunk() = 0;
    // The next chunk when it is already at hand, so that the engine can write it
    // together with the one it awaited; nullopt when getting it would need
    // next_chunk() (which also reports the end and errors).
    virtual std::optional<Bytes> next_ready() { return std::nullopt; }
    // The next at most `max` (> 0) bytes as a file slice whose pages are in the page
    // cache, so that sending it never waits on the disk; nullopt when they must come
    // through next_chunk(). After sending, the engine reports through slice_sent()
    // how many bytes went out (at most the slice's length) before it asks again; the
    // descriptor stays open until then.
    virtual std::optional<FileSlice> cached_slice(std::uint64_t max) {
        (void)max;
        return std::nullopt;
    }
    virtual void slice_sent(std::uint64_t n) { (void)n; }
};

}  // namespace corvane::engine
