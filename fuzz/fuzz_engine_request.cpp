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
#include "socket_pair.hpp"
#include "util/ascii.hpp"

namespace {

using namespace corvane;
using namespace corvane::engine;

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The last non-empty element of a comma-separated list, parameters dropped.
std::string_view last_coding(std::string_view list) {
    std::string_view last;
    while (true) {
        auto comma = list.find(',');
        auto item = trim(list.substr(0, comma));
        item = trim(item.substr(0, item.find(';')));
        if (!item.empty()) last = item;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return last;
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

    const auto& h = head.headers();
    for (auto f : h) {
        FUZZ_CHECK(!f.name.empty());
        for (unsigned char c : f.name) FUZZ_CHECK(is_tchar(c) && !(c >= 'A' && c <= 'Z'));
        for (unsigned char c : f.value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    }

    // Framing: one way to find the end of the body, and only one.
    const bool te = h.contains("transfer-encoding");
    const auto lengths = h.all("content-length");
    FUZZ_CHECK(!(te && !lengths.empty()));
    if (te) {
        FUZZ_CHECK(head.version() == HttpVersion::Http11);
        std::size_t chunked = 0;
        std::string_view last;
        for (auto v : h.all("transfer-encoding")) {
            std::string_view rest = v;
            while (!rest.empty()) {
                auto comma = rest.find(',');
                auto item = trim(rest.substr(0, comma));
                item = trim(item.substr(0, item.find(';')));
                if (util::ascii::iequals(item, "chunked")) ++chunked;
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            auto l = last_coding(v);
            if (!l.empty()) last = l;
        }
        FUZZ_CHECK(chunked == 1);
        FUZZ_CHECK(util::ascii::iequals(last, "chunked"));
    }
    std::optional<std::uint64_t> declared;
    for (auto v : lengths) {
        FUZZ_CHECK(v.find(',') == std::string_view::npos);
        std::uint64_t n = 0;
        auto t = trim(v);
        FUZZ_CHECK(!t.empty());
        for (char c : t) {
            FUZZ_CHECK(c >= '0' && c <= '9');
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (declared) FUZZ_CHECK(*declared == n);
        declared = n;
    }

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
    if (!failed && declared) FUZZ_CHECK(got == *declared);
    if (!te && !declared) FUZZ_CHECK(got == 0);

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
