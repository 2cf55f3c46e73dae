#pragma once
// The client side of the HTTP/1.1 engine without I/O: the bytes of one response go
// in, its status, fields and body come out, or a typed failure. The caller owns the
// connection: it reads into prepare(), reports the count with commit(), and calls
// finish() when the peer closes.
//
// Framing is Beast's response parser with our limits: the head (status line and
// fields) may take `max_head_bytes`; the body is counted against `max_body_bytes`
// before a byte of it is kept, so the body never holds more than the limit; trailer
// fields after a chunked body are refused. Interim answers (1xx other than 101) are
// skipped and the final response read. A control byte in a field value would make
// Beast refuse the whole response; it arrives as 0x80 instead, so that the caller
// can drop just that value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::engine {

struct ResponseLimits {
    // Status line and fields; the read buffer (engine::ReadBuffer) grows to this.
    std::size_t max_head_bytes = 417'792;
    // Body bytes; nullopt means no limit. A body of exactly this size is accepted.
    std::optional<std::uint64_t> max_body_bytes;
};

enum class ResponseFailure : std::uint8_t {
    HeadTooLarge,  // the head did not fit max_head_bytes
    ClosedEarly,   // the peer closed before the response was complete
    BodyTooLarge,  // the body passed max_body_bytes
    Trailers,      // trailer fields after a chunked body
    Malformed,     // a response the parser refused
};

struct ResponseError {
    ResponseFailure failure = ResponseFailure::Malformed;
    std::string detail;  // the parser's own text, for Malformed

    // "message head is too large", "connection closed before message completed",
    // "response body too large", "trailer fields in response",
    // "invalid HTTP response: <detail>".
    std::string describe() const;
};

struct ResponseMessage {
    std::uint16_t status = 0;
    // As received, in arrival order; names in their letter case. A control byte
    // (below 0x20 other than tab, or 0x7F) in a value arrives as 0x80.
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::uint8_t> body;
};

class ResponseParser {
public:
    enum class State : std::uint8_t { NeedMore, Done, Failed };

    // `head_request`: the response answers HEAD, so it has no body whatever its
    // framing fields say.
    ResponseParser(ResponseLimits limits, bool head_request);
    ~ResponseParser();
    ResponseParser(const ResponseParser&) = delete;
    ResponseParser& operator=(const ResponseParser&) = delete;

    // Room for the next read. Empty only once the state is no longer NeedMore.
    std::span<char> prepare();
    // `n` bytes were written at the start of prepare()'s room; parses what it can.
    State commit(std::size_t n);
    // The peer closed the connection.
    State finish();
    // Copies `bytes` in through prepare()/commit() until they are used up or the
    // state is no longer NeedMore.
    State feed(std::string_view bytes);

    State state() const noexcept { return state_; }
    // The failure, once the state is Failed.
    const ResponseError& error() const noexcept { return error_; }
    // The response, once the state is Done; leaves an empty message behind.
    ResponseMessage take() noexcept { return std::move(message_); }

private:
    struct Impl;

    State parse();
    State fail(ResponseFailure failure, std::string detail = {});

    std::unique_ptr<Impl> impl_;
    State state_ = State::NeedMore;
    ResponseError error_;
    ResponseMessage message_;
};

}  // namespace corvane::engine
