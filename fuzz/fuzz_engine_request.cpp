// The server connection's request-head parsing and framing checks on arbitrary bytes:
// the input is everything a peer sends on one connection before closing its side.
// Every head the callback sees must be one the framing rules accept, every body it
// reads must match its declared length, and the engine must answer each message with
// at most one response.
//
// This drives the whole connection over a socket pair: the state machine around the
// request parser (keep-alive, early answers, bodies read or left). The parser alone,
// with its input split every way, is fuzz_request_parser.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "engine/server_connection.hpp"
#include "request_framing.hpp"
#include "socket_pair.hpp"

namespace {

using namespace corvane;
using namespace corvane::engine;

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct Seen {
    int requests = 0;
};

Task<Response> handle(Seen* seen, const RequestHead& head, std::shared_ptr<IncomingBody> body) {
    ++seen->requests;
    FUZZ_CHECK(!head.method().empty());
    for (unsigned char c : head.method()) FUZZ_CHECK(is_tchar(c));
    FUZZ_CHECK(!head.target().empty());
    for (unsigned char c : head.target()) FUZZ_CHECK(c > 0x20 && c != 0x7f);

    for (auto f : head.headers()) {
        for (unsigned char c : f.name) FUZZ_CHECK(is_tchar(c) && !(c >= 'A' && c <= 'Z'));
    }
    // Framing: one way to find the end of the body, and only one.
    const auto framing = fuzz::check_framing(head);

    std::uint64_t got = 0;
    bool failed = false;
    for (;;) {
        auto item = co_await body->next();
        if (auto* b = std::get_if<Bytes>(&item)) {
            got += b->size();
        } else {
            failed = std::holds_alternative<IncomingError>(item);
            break;
        }
    }
    if (!failed && framing.length) FUZZ_CHECK(got == *framing.length);
    if (!framing.chunked && !framing.length) FUZZ_CHECK(got == 0);

    Response r;
    r.append("content-type", "text/plain");
    r.body = Bytes::from_string("ok");
    co_return r;
}

std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::ignore_sigpipe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    asio::io_context io;
    fuzz::SocketPair pair(io);
    Seen seen;
    std::string received;

    ServerOptions opts;
    opts.max_request_line_bytes = 1024;
    opts.max_header_bytes = 2048;
    opts.max_header_count = 16;
    opts.max_body_bytes = 4096;
    opts.linger_timeout = std::chrono::milliseconds(200);
    opts.header_read_timeout = std::chrono::seconds(5);

    asio::co_spawn(io, fuzz::play_peer(pair.far, input, received), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            (void)co_await serve_connection(
                std::move(pair.near),
                [s = &seen](const RequestHead& h, std::shared_ptr<IncomingBody> b) {
                    return handle(s, h, std::move(b));
                },
                opts);
        },
        asio::detached);
    io.run();

    // Our responses carry "ok" bodies, so every status line in the output is one
    // response (100 Continue aside): one per request the callback saw, plus at most one refusal.
    const auto responses = static_cast<int>(count(received, "HTTP/1.1 ") -
                                            count(received, "HTTP/1.1 100 "));
    FUZZ_CHECK(responses <= seen.requests + 1);
    FUZZ_CHECK(responses >= seen.requests - 1);
    return 0;
}
