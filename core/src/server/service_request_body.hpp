#pragma once
// The body of one incoming request as a service receives it: bytes still to come
// from the connection, bytes already buffered, or nothing; with the declared length,
// a byte limit, a consumption state and a consumed flag shared with whoever handed
// the body out.
//
// A body has one owner and is moved, never copied. A moved-from body has no source
// left: reading it gives "body already consumed". Only the consumed flag is shared.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "engine/incoming_body.hpp"
#include "http/request_body_error.hpp"
#include "runtime/asio.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace corvane::server {

using IncomingError = engine::IncomingError;

enum class RequestBodyState : std::uint8_t {
    Fresh = 0,      // nothing read
    Streaming = 1,  // being read chunk by chunk
    Finished = 2,   // read to its end
    Failed = 3,     // a read failed
};

// Where the bytes come from.
struct BodyInner {
    struct Stream {
        std::unique_ptr<engine::IncomingBody> body;
    };
    struct Buffered {
        Bytes data;
        std::size_t offset = 0;  // the unread part is data[offset..]
    };
    struct Empty {};

    std::variant<Stream, Buffered, Empty> value;
};

// Shared between a body and every holder; only ever goes from false to true.
// Written with release ordering, read with acquire ordering.
using ConsumedFlag = std::shared_ptr<std::atomic<bool>>;

class RequestBody {
public:
    // Largest slice next_chunk hands out of a buffered body.
    static constexpr std::size_t buffered_chunk_size = 8192;
    static constexpr std::uint64_t no_limit = UINT64_MAX;

    static RequestBody from_incoming(std::unique_ptr<engine::IncomingBody> stream,
                                     std::optional<std::uint64_t> declared_length,
                                     std::uint64_t limit);
    // The declared length is the buffer's length.
    static RequestBody from_bytes(Bytes bytes, std::uint64_t limit);
    // No bytes, no limit, and consumed from the start.
    static RequestBody empty();

    RequestBody(RequestBody&& other) noexcept;
    RequestBody& operator=(RequestBody&& other) noexcept;
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;
    ~RequestBody() = default;

    // Reads the whole body under the limit. Sets no timer: a caller that needs a
    // deadline awaits this under one; cancelling it drops the body and leaves the
    // consumed flag as it was. The flag is set only on success.
    static Task<Result<Bytes, http::RequestBodyError>> read_all(RequestBody body);

    // The next chunk, or nullopt at the end of the body. The body must outlive the
    // operation.
    Task<Result<std::optional<Bytes>, http::RequestBodyError>> next_chunk();

    // Idempotent; release ordering.
    void mark_consumed() const noexcept { consumed_->store(true, std::memory_order_release); }
    // Acquire ordering.
    bool is_consumed() const noexcept { return consumed_->load(std::memory_order_acquire); }
    const ConsumedFlag& consumed_flag() const noexcept { return consumed_; }

    std::optional<std::uint64_t> declared_length() const noexcept { return declared_length_; }
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }
    std::uint64_t limit() const noexcept { return limit_; }
    RequestBodyState state() const noexcept { return state_; }
    // False once the first whole-body reader has taken the source (or the body was
    // moved from).
    bool has_source() const noexcept { return inner_.has_value(); }

private:
    RequestBody(std::optional<std::uint64_t> declared_length, BodyInner inner, bool consumed,
                std::uint64_t limit);

    std::optional<std::uint64_t> declared_length_;
    std::optional<BodyInner> inner_;
    ConsumedFlag consumed_;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t limit_ = 0;
    RequestBodyState state_ = RequestBodyState::Fresh;
};

}  // namespace corvane::server
