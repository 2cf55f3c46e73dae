/*
 * Delivers a request body whole or chunk by chunk, from a live stream, a buffer or nothing, while
 * counting its bytes against a limit. The state decides which way of reading is still open: the
 * first chunk read moves a fresh body to streaming, after which a whole-body read is refused. Both
 * ways test the new total before they accept bytes, so a chunk that would pass the limit is
 * neither handed over nor counted. Reading sets the shared flag only when the body ends complete,
 * so whoever holds the flag can tell a finished body from an abandoned one.
 */
#include "server/service_request_body.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace corvane::server {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t sum = a + b;
    // An unsigned sum that wraps comes out smaller than either operand: UINT64_MAX - 1 plus 5
    // gives 3, which is reported as UINT64_MAX. Without this a wrapped total would slip under the
    // limit.
    return sum < a ? UINT64_MAX : sum;
}

// The next item of the engine's stream. A read that throws (cancellation of the
// awaiting coroutine, for one) becomes an IncomingError, so nothing escapes.
Task<engine::BodyItem> next_item(engine::IncomingBody& stream) {
    std::string failure;
    try {
        co_return co_await stream.next();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    co_return engine::IncomingError{std::move(failure)};
}

}  // namespace

// Each body built here gets a flag of its own; only moves make two bodies share one.
RequestBody::RequestBody(std::optional<std::uint64_t> declared_length, BodyInner inner,
                         bool consumed, std::uint64_t limit)
    : declared_length_(declared_length),
      inner_(std::move(inner)),
      consumed_(std::make_shared<std::atomic<bool>>(consumed)),
      limit_(limit) {}

// The source leaves the body it is moved from; the consumed flag stays shared by both,
// so a moved-from body is still safe to ask and to mark.
RequestBody::RequestBody(RequestBody&& other) noexcept
    : declared_length_(other.declared_length_),
      inner_(std::exchange(other.inner_, std::nullopt)),
      consumed_(other.consumed_),
      bytes_read_(other.bytes_read_),
      limit_(other.limit_),
      state_(other.state_) {}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
    if (this != &other) {
        declared_length_ = other.declared_length_;
        // Moving out of an optional leaves it engaged, so the exchange with nullopt is what makes
        // the source report that it has no bytes left.
        inner_ = std::exchange(other.inner_, std::nullopt);
        consumed_ = other.consumed_;
        bytes_read_ = other.bytes_read_;
        limit_ = other.limit_;
        state_ = other.state_;
    }
    return *this;
}

RequestBody RequestBody::from_incoming(std::unique_ptr<engine::IncomingBody> stream,
                                       std::optional<std::uint64_t> declared_length,
                                       std::uint64_t limit) {
    return RequestBody(declared_length, BodyInner{BodyInner::Stream{std::move(stream)}}, false,
                       limit);
}

RequestBody RequestBody::from_bytes(Bytes bytes, std::uint64_t limit) {
    const std::uint64_t length = bytes.size();
    // The length is taken before the buffer is moved away, and reading starts at offset 0.
    return RequestBody(length, BodyInner{BodyInner::Buffered{std::move(bytes), 0}}, false,
                       limit);
}

RequestBody RequestBody::empty() {
    return RequestBody(std::nullopt, BodyInner{BodyInner::Empty{}}, true, no_limit);
}

// Takes the body by value, so the coroutine owns it until it ends. The state is tested before the
// source: a body already read in part answers MixedMode, while a finished, failed or emptied one
// answers AlreadyConsumed.
Task<Result<Bytes, http::RequestBodyError>> RequestBody::read_all(RequestBody body) {
    if (body.state_ == RequestBodyState::Finished || body.state_ == RequestBodyState::Failed) {
        co_return err(http::RequestBodyError::AlreadyConsumed{});
    }
    if (body.state_ == RequestBodyState::Streaming) co_return err(http::RequestBodyError::MixedMode{});
    if (!body.inner_) co_return err(http::RequestBodyError::AlreadyConsumed{});

    // From here the source lives in this frame, so every exit, cancellation included, releases the
    // stream or buffer with it.
    BodyInner inner = std::move(*body.inner_);
    body.inner_.reset();

    if (std::holds_alternative<BodyInner::Empty>(inner.value)) {
        body.state_ = RequestBodyState::Finished;
        body.mark_consumed();
        co_return Bytes{};
    }

    if (auto* buffered = std::get_if<BodyInner::Buffered>(&inner.value)) {
        const std::size_t unread = buffered->data.size() - buffered->offset;
        const std::uint64_t received = saturating_add(body.bytes_read_, unread);
        // The buffer is judged as a whole: 12 unread bytes under a limit of 10 fail with
        // LimitExceeded{12, 10} and none are returned. Exactly 10 would pass.
        if (received > body.limit_) {
            body.state_ = RequestBodyState::Failed;
            co_return err(http::RequestBodyError::LimitExceeded{received, body.limit_});
        }
        body.bytes_read_ = received;
        body.state_ = RequestBodyState::Finished;
        body.mark_consumed();
        // Immutable bytes: a view of the unread part serves as its copy.
        co_return buffered->data.slice(buffered->offset, unread);
    }

    auto& stream = *std::get<BodyInner::Stream>(inner.value).body;
    // One chunk is handed on as it came; more are gathered into one growing buffer.
    std::optional<Bytes> single;
    std::vector<std::uint8_t> gathered;
    for (;;) {
        engine::BodyItem item = co_await next_item(stream);
        if (auto* chunk = std::get_if<Bytes>(&item)) {
            // Checked chunk by chunk, so an oversized stream is stopped at the first chunk that
            // passes the limit, before that chunk is stored.
            const std::uint64_t received = saturating_add(body.bytes_read_, chunk->size());
            if (received > body.limit_) {
                body.state_ = RequestBodyState::Failed;
                co_return err(http::RequestBodyError::LimitExceeded{received, body.limit_});
            }
            body.bytes_read_ = received;
            if (!single && gathered.empty()) {
                single = std::move(*chunk);
            } else {
                if (single) {
                    // The second chunk ends the single-chunk shortcut: the first is copied into
                    // the buffer ahead of it to keep the byte order. Later chunks are simply
                    // appended.
                    gathered.assign(single->begin(), single->end());
                    single.reset();
                }
                gathered.insert(gathered.end(), chunk->begin(), chunk->end());
            }
            continue;
        }
        if (auto* failure = std::get_if<engine::IncomingError>(&item)) {
            co_return err(http::RequestBodyError::Transport{std::move(failure->message)});
        }
        // The end of the stream.
        body.state_ = RequestBodyState::Finished;
        // Only a shortfall is an error here: 80 bytes against a declared 100 give PrematureEof{80,
        // 100}. Without a declared length, the end of the stream is accepted wherever it comes.
        if (body.declared_length_ && body.bytes_read_ < *body.declared_length_) {
            co_return err(http::RequestBodyError::PrematureEof{body.bytes_read_, body.declared_length_});
        }
        body.mark_consumed();
        if (single) co_return std::move(*single);
        // Also covers a stream that ended without a single chunk, which yields empty bytes.
        co_return Bytes(std::move(gathered));
    }
}

// Reads at most one item of the stream per call and keeps its progress in the body, so the caller
// repeats it until nullopt or an error.
Task<Result<std::optional<Bytes>, http::RequestBodyError>> RequestBody::next_chunk() {
    using ChunkResult = Result<std::optional<Bytes>, http::RequestBodyError>;
    if (state_ == RequestBodyState::Failed) co_return err(http::RequestBodyError::AlreadyConsumed{});
    // The end can be asked for repeatedly, whereas a failed body keeps answering with an error.
    if (state_ == RequestBodyState::Finished) co_return ChunkResult(std::nullopt);
    // Set before any byte is read, so even one call that ends in nothing but a wait rules out a
    // later whole-body read.
    if (state_ == RequestBodyState::Fresh) state_ = RequestBodyState::Streaming;
    if (!inner_) co_return err(http::RequestBodyError::AlreadyConsumed{});

    if (std::holds_alternative<BodyInner::Empty>(inner_->value)) {
        state_ = RequestBodyState::Finished;
        mark_consumed();
        co_return ChunkResult(std::nullopt);
    }

    if (auto* buffered = std::get_if<BodyInner::Buffered>(&inner_->value)) {
        // The call after the last slice finds the buffer drained and ends the body, so
        // the flag is set here as at every other end.
        if (buffered->offset >= buffered->data.size()) {
            state_ = RequestBodyState::Finished;
            mark_consumed();
            co_return ChunkResult(std::nullopt);
        }
        // A buffer of 20000 bytes comes out as 8192, 8192 and 3616 bytes, and the fourth call
        // returns nullopt.
        const std::size_t length =
            std::min(buffered->data.size() - buffered->offset, buffered_chunk_size);
        const std::uint64_t received = saturating_add(bytes_read_, length);
        // The limit applies to the running total, not the buffer's size: with 20000 bytes and a
        // limit of 10000 the first slice passes, and the second fails because it would make 16384.
        if (received > limit_) {
            state_ = RequestBodyState::Failed;
            co_return err(http::RequestBodyError::LimitExceeded{received, limit_});
        }
        Bytes slice = buffered->data.slice(buffered->offset, length);
        buffered->offset += length;
        bytes_read_ = received;
        co_return ChunkResult(std::move(slice));
    }

    auto& stream = *std::get<BodyInner::Stream>(inner_->value).body;
    engine::BodyItem item = co_await next_item(stream);
    if (auto* chunk = std::get_if<Bytes>(&item)) {
        const std::uint64_t received = saturating_add(bytes_read_, chunk->size());
        if (received > limit_) {
            state_ = RequestBodyState::Failed;
            co_return err(http::RequestBodyError::LimitExceeded{received, limit_});
        }
        bytes_read_ = received;
        co_return ChunkResult(std::move(*chunk));
    }
    if (auto* failure = std::get_if<engine::IncomingError>(&item)) {
        state_ = RequestBodyState::Failed;
        co_return err(http::RequestBodyError::Transport{std::move(failure->message)});
    }
    state_ = RequestBodyState::Finished;
    // The flag is set only below this test, so a body cut short of its declared length is not
    // marked as consumed.
    if (declared_length_ && bytes_read_ < *declared_length_) {
        co_return err(http::RequestBodyError::PrematureEof{bytes_read_, declared_length_});
    }
    mark_consumed();
    co_return ChunkResult(std::nullopt);
}

}  // namespace corvane::server
