#pragma once
// A loopback server running the engine on its own io_context threads, and a blocking
// raw-socket client. Every wait is bounded: client reads time out after kWait, server
// outcomes are awaited for at most kWait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server_connection.hpp"

namespace corvane::engine::testing {

using namespace std::chrono_literals;
inline constexpr auto kWait = 5s;

// What the callback saw of one request.
struct SeenRequest {
    std::string method, target, path_and_query, authority;
    HttpVersion version = HttpVersion::Http11;
    std::vector<std::pair<std::string, std::string>> headers;  // in iteration order
    std::string body;
    std::optional<std::string> body_error;
    std::optional<IncomingError::Kind> body_error_kind;
};

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

class Client {
public:
    // `rcvbuf` (when not 0) sets a small receive buffer before connecting, so that a
    // client that stops reading holds the server's send back soon.
    explicit Client(unsigned short port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{static_cast<time_t>(kWait.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    // True when every byte was handed to the kernel.
    bool send(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Reads one response; nullopt when the connection ends (or times out) first.
    // `head_request` / 1xx / 204 / 304 responses carry no body.
    std::optional<RawResponse> read_response(bool head_request = false) {
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        std::string head = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);
        RawResponse r;
        auto line_end = head.find("\r\n");
        auto line = head.substr(0, line_end);
        if (line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 12) return std::nullopt;
        r.status = std::stoi(line.substr(9, 3));
        std::size_t pos = line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            auto field = head.substr(pos, e - pos);
            auto colon = field.find(':');
            auto value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(field.substr(0, colon), value);
            pos = e + 2;
        }
        if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
        if (auto cl = r.header("content-length")) {
            auto n = std::stoull(*cl);
            while (pending_.size() < n)
                if (!fill()) return std::nullopt;
            r.body = pending_.substr(0, n);
            pending_.erase(0, n);
        } else if (r.header("transfer-encoding") == "chunked") {
            for (;;) {
                std::size_t le;
                while ((le = pending_.find("\r\n")) == std::string::npos)
                    if (!fill()) return std::nullopt;
                auto size = std::stoull(pending_.substr(0, le), nullptr, 16);
                while (pending_.size() < le + 2 + size + 2)
                    if (!fill()) return std::nullopt;
                r.body += pending_.substr(le + 2, size);
                pending_.erase(0, le + 2 + size + 2);
                if (size == 0) break;
            }
        } else {
            while (fill()) {
            }
            if (reset_) return std::nullopt;  // cut, not ended by the close
            r.body = std::move(pending_);
            pending_.clear();
        }
        return r;
    }

    // True when the server closed the connection (EOF or reset) before any further
    // byte arrived; false when data arrived or nothing happened within kWait.
    bool closed_by_server() {
        if (!pending_.empty()) return false;
        char c;
        auto n = ::recv(fd_, &c, 1, 0);
        if (n == 1) {
            pending_.push_back(c);
            return false;
        }
        if (n == 0) return true;
        return errno == ECONNRESET;
    }

    const std::string& pending() const { return pending_; }

    // Reads and drops up to n bytes (what is buffered first); 0 at the end or on error.
    std::size_t discard(std::size_t n) {
        if (!pending_.empty()) {
            const std::size_t k = std::min(n, pending_.size());
            pending_.erase(0, k);
            return k;
        }
        std::string buf(n, '\0');
        auto got = ::recv(fd_, buf.data(), n, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    bool fill() {
        char buf[16384];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == ECONNRESET) reset_ = true;
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool reset_ = false;
    std::string pending_;
};

// The server: accepts connections on 127.0.0.1 and serves each with the engine, the
// connection task's way (serve raced against a watcher that asks for a graceful close).
class EngineServer {
public:
    using Handler = RequestHandler;

    explicit EngineServer(Handler handler, ServerOptions options = {}, int threads = 2)
        : handler_(std::move(handler)), options_(std::move(options)),
          acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), strand_(asio::make_strand(io_)),
          trigger_(strand_) {
        trigger_.expires_at(std::chrono::steady_clock::time_point::max());
        asio::co_spawn(strand_, accept_loop(this), asio::detached);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~EngineServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    asio::io_context& io() { return io_; }

    // Fires the watcher of every connection (as a shutdown signal would).
    void signal_graceful() {
        asio::post(strand_, [this] { trigger_.cancel(); });
    }
    // Calls graceful_shutdown() from this (a foreign) thread on the latest connection.
    void graceful_latest() {
        std::shared_ptr<ServerConnection> c;
        {
            std::lock_guard lock(mu_);
            c = latest_;
        }
        if (c) c->graceful_shutdown();
    }

    // Calls abort() on the latest connection, where its serve() is awaited.
    void abort_latest() {
        std::shared_ptr<ServerConnection> c;
        {
            std::lock_guard lock(mu_);
            c = latest_;
        }
        if (c) asio::post(strand_, [c] { c->abort(); });
    }

    // The outcome of the n-th served connection (0-based), waiting at most kWait.
    std::optional<Result<void, EngineError>> outcome(std::size_t n = 0) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kWait, [&] { return outcomes_.size() > n; }))
            return std::nullopt;
        return outcomes_[n];
    }
    // How many watchers have called graceful_shutdown() so far.
    int graceful_sent() const { return graceful_sent_.load(); }
    // Whether the n-th connection has ended by now (no waiting).
    bool ended(std::size_t n = 0) {
        std::lock_guard lock(mu_);
        return outcomes_.size() > n;
    }

private:
    static Task<void> watcher(std::shared_ptr<ServerConnection> conn, EngineServer* self) {
        co_await self->trigger_.async_wait(asio::as_tuple(asio::use_awaitable));
        conn->graceful_shutdown();
        self->graceful_sent_.fetch_add(1);
        asio::steady_timer forever(co_await asio::this_coro::executor);
        forever.expires_at(std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    static Task<void> serve_one(EngineServer* self, asio::ip::tcp::socket socket) {
        auto conn = std::make_shared<ServerConnection>(std::move(socket), self->handler_,
                                                      self->options_);
        {
            std::lock_guard lock(self->mu_);
            self->latest_ = conn;
        }
        using namespace asio::experimental::awaitable_operators;
        auto serving = conn->serve();
        auto watching = watcher(conn, self);
        auto v = co_await (std::move(serving) || std::move(watching));
        Result<void, EngineError> r = v.index() == 0
            ? std::get<0>(std::move(v))
            : Result<void, EngineError>(err(EngineError{EngineErrorKind::Aborted, 0, "watcher won"}));
        {
            std::lock_guard lock(self->mu_);
            self->outcomes_.push_back(std::move(r));
        }
        self->cv_.notify_all();
    }

    static Task<void> accept_loop(EngineServer* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(
                asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(self->strand_, serve_one(self, std::move(socket)), asio::detached);
        }
    }

    Handler handler_;
    ServerOptions options_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    // The watchers share one trigger, so the per-connection coroutines run on a strand
    // of their own (the engine still runs on its own strand per connection).
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer trigger_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Result<void, EngineError>> outcomes_;
    std::shared_ptr<ServerConnection> latest_;
    std::atomic<int> graceful_sent_{0};
};

}  // namespace corvane::engine::testing
