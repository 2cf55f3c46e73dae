#pragma once
// A connected stream pair for driving socket code on fuzz input inside one process: the
// near end is handed to the code under test as a tcp::socket (the code only reads,
// writes and sets options whose failure it ignores), the far end plays the peer.

#include <sys/socket.h>

#include <csignal>

#include <string>
#include <string_view>

#include "runtime/asio.hpp"

namespace corvane::fuzz {

struct SocketPair {
    asio::ip::tcp::socket near;
    asio::posix::stream_descriptor far;

    explicit SocketPair(asio::io_context& io) : near(io), far(io) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        boost::system::error_code ec;
        near.assign(asio::ip::tcp::v4(), sv[0], ec);
        if (ec) std::abort();
        far.assign(sv[1], ec);
        if (ec) std::abort();
    }
};

// Writes to a peer that has gone must fail with EPIPE, not kill the process.
inline void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// The peer: writes `input`, ends its sending side, then reads everything until the
// other side closes. Writing and reading run together, so neither side can stall on a
// full socket buffer.
inline Task<void> play_peer(asio::posix::stream_descriptor& far, std::string_view input,
                            std::string& received) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&far, input]() -> Task<void> {
            co_await asio::async_write(far, asio::buffer(input.data(), input.size()),
                                       tuple_awaitable);
            ::shutdown(far.native_handle(), SHUT_WR);
        },
        asio::detached);
    char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await far.async_read_some(asio::buffer(buf), tuple_awaitable);
        received.append(buf, n);
        if (ec) break;
    }
}

}  // namespace corvane::fuzz
