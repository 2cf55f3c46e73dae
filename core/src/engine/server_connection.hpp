#pragma once
// The server side of our HTTP/1.1 engine: serves one accepted connection, calling a
// per-request callback for every request head it accepts and writing back the response
// the callback resolves to. Heads it cannot accept are answered here (400, 414, 431)
// and the connection closed; they never reach the callback.
//
// Usage from a connection task: a watcher that, on the deadline or the shutdown signal,
// calls graceful_shutdown() and then waits forever, so that `||` returns serve()'s
// result once the exchange in progress has finished (cancelling serve() would abort):
//
//     engine::ServerConnection conn(std::move(socket), handler, options);
//     auto outcome = co_await (conn.serve() || watch_deadline_and_shutdown(conn));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/incoming_body.hpp"
#include "http/message.hpp"
#include "engine/request_head.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace corvane::engine {

using http::wire::Field;
using http::wire::Response;
using http::wire::ResponseBody;
using http::wire::is_valid_field_name;
using http::wire::is_valid_field_value;

struct ServerOptions {
    // Time for a request head to arrive, counted from the moment the engine starts
    // waiting for it (so it also bounds an idle keep-alive connection). A value beyond
    // the clock's range never fires; nullopt means no limit.
    std::optional<std::chrono::steady_clock::duration> header_read_timeout =
        std::chrono::seconds(10);
    // (It also bounds a response send that makes no progress: a peer that takes no
    // bytes for this long loses the connection; 10 s when there is no limit here.)
    bool keep_alive = true;
    // Request line without its CRLF; a longer one is answered 414. Kept well above the
    // 8192-byte path limit so that a long path reaches the path checks.
    std::size_t max_request_line_bytes = 16 * 1024;
    // The header field block (request line excluded); larger is answered 431.
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_header_count = 100;  // more fields: 431
    // Request body bytes the engine reads at most; nullopt leaves the bound to the
    // body's reader.
    std::optional<std::uint64_t> max_body_bytes;
    // After an early answer (unread request bytes), how long the engine keeps reading
    // and dropping input after its last byte so that the answer is not lost to a reset.
    std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
};

enum class EngineErrorKind : std::uint8_t {
    Io,                 // reading or writing the socket failed
    HeaderTimeout,      // the request head did not arrive in time
    BadRequest,         // a head the engine refused (answered with `status`)
    IncompleteRequest,  // the peer closed in the middle of a request head
    ResponseBody,       // a streamed response body failed or ended early: aborted
    Handler,            // the callback failed (answered 500)
    SendTimeout,        // the peer took no response bytes for the stall bound: aborted
    Aborted,            // serve() was cancelled
};

struct EngineError {
    EngineErrorKind kind = EngineErrorKind::Io;
    std::uint16_t status = 0;  // the engine's answer for BadRequest
    std::string detail;

    std::string message() const;
};

// The per-request callback. The head is the engine's and valid until the returned
// task completes. The body may be read during the call only: once the callback has
// returned, reads of it give an IncomingError. A body read on another executor is
// carried over to the connection's strand.
using RequestHandler =
    std::function<Task<Response>(const RequestHead&, std::shared_ptr<IncomingBody>)>;

class EngineBody;

class ServerConnection {
public:
    ServerConnection(asio::ip::tcp::socket socket, RequestHandler handler,
                     ServerOptions options = {});
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;
    ServerConnection(ServerConnection&&) noexcept;
    ServerConnection& operator=(ServerConnection&&) noexcept;

    // Serves the connection to its end: the peer closing between requests, a response
    // that ends keep-alive, or a graceful close are a success; everything else is an
    // EngineError. Cancelling it aborts the connection (socket closed at once).
    // Call once (serve or serve_in_caller).
    Task<Result<void, EngineError>> serve();

    // As serve(), run in the caller's own coroutine when the caller runs on the
    // connection's executor (the socket's, when one thread runs its context), else as
    // serve(). In the caller's coroutine an idle connection holds one coroutine entry
    // frame fewer; cancelling the caller is then the only cut (abort() does nothing).
    Task<Result<void, EngineError>> serve_in_caller();

    // Graceful close from any thread: no further request is read; a connection that
    // is waiting for a request head closes at once, one with a request in progress
    // finishes that exchange (the response carries "connection: close") and closes.
    void graceful_shutdown();

    // True once a graceful close was asked for (from the connection's executor).
    bool graceful_requested() const noexcept;

    // A deadline of the caller's on the connection's own timer, so that a connection
    // holds one timer however many deadlines it has: `fn` runs once on the connection's
    // executor when `at` passes, unless the connection has ended by then. A later
    // alarm replaces it.
    void set_alarm(std::chrono::steady_clock::time_point at, std::function<void()> fn);

    // Cuts the connection as a cancellation of serve() would (the exchange in progress
    // is abandoned, the socket closed). Only from where serve() is awaited (its
    // executor, as for any cancellation signal); does nothing unless serve() runs on
    // the connection's strand of its own (not in the caller's coroutine).
    void abort();

private:
    friend class EngineBody;
    struct State;
    std::shared_ptr<State> state_;
};

// serve() on a connection built from these.
Task<Result<void, EngineError>> serve_connection(asio::ip::tcp::socket socket,
                                                 RequestHandler handler,
                                                 ServerOptions options = {});

}  // namespace corvane::engine
