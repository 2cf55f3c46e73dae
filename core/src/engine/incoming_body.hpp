#pragma once
// The body of a request as the engine delivers it: a stream of data chunks that ends
// or fails with a display text and a kind. Trailers are read and dropped by the engine.
// Cancelling the coroutine that awaits next() (a timeout) cancels the read.

#include <optional>
#include <string>
#include <variant>

#include "runtime/asio.hpp"
#include "util/bytes.hpp"

namespace corvane::engine {

struct IncomingError {
    // Framing: the peer sent a malformed body (bad chunk syntax, oversized chunk
    // framing or trailer). Transport: anything else (the connection, a cancelled read).
    enum class Kind { Transport, Framing };
    std::string message;
    Kind kind = Kind::Transport;
    friend bool operator==(const IncomingError&, const IncomingError&) = default;
};

struct BodyEnd {
    friend bool operator==(const BodyEnd&, const BodyEnd&) = default;
};

// One item of the stream: a chunk of data, the end of the body, or a failure.
using BodyItem = std::variant<Bytes, BodyEnd, IncomingError>;

class IncomingBody {
public:
    virtual ~IncomingBody() = default;
    // The next item. After BodyEnd or IncomingError, further calls give BodyEnd.
    virtual Task<BodyItem> next() = 0;
};

}  // namespace corvane::engine
