#include "client/http_client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <span>

#include <fmt/format.h>

#include "runtime/time.hpp"
#include "util/ascii.hpp"
#include "util/io_error.hpp"

namespace corvane::client {
namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using runtime::Deadline;

// ---- text helpers --------------------------------------------------------------

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = util::ascii::to_lower(c);
    return out;
}

error_code errno_code(int e) noexcept { return {e, boost::system::system_category()}; }

// An operating-system error reads "<description> (os error N)"; others their message.
std::string io_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return IoError::from_errno(ec.value()).to_string();
    }
    return ec.message();
}

// The resolver's own wording for a failed lookup (asio folds the EAI_* codes into its
// netdb errors; map them back to the system resolver's messages).
std::string lookup_text(const error_code& ec) {
    if (ec == asio::error::host_not_found) return gai_strerror(EAI_NONAME);
    if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
    if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
    if (ec == asio::error::service_not_found) return gai_strerror(EAI_SERVICE);
    if (ec == asio::error::socket_type_not_supported) return gai_strerror(EAI_SOCKTYPE);
    return io_text(ec);
}

// ---- deadlines -----------------------------------------------------------------

// now + d on the runtime's clock; kNever when that lies beyond the clock.
Deadline deadline_after(ClientDuration d) noexcept {
    // Duration::max() lies beyond the clock too, so saturation gives kNever.
    return runtime::deadline_after(runtime::duration_from_secs_nanos(d.secs, d.nanos));
}

// When the deadline passes, marks itself fired and cancels the waits of the socket
// (and resolver) it watches. The timer is armed only before the first wait, so an
// exchange that never has to wait sets none. The exchange checks fired() whenever a
// wait fails and before it starts the next one, so an operation that completed at the
// same wake-up still counts. Disarmed on destruction.
class Watchdog {
public:
    explicit Watchdog(Deadline deadline) noexcept : deadline_(deadline) {}
    ~Watchdog() {
        if (!state_) return;
        state_->socket = nullptr;
        state_->resolver = nullptr;
        try {
            timer_->cancel();
        } catch (...) {
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool fired() const noexcept { return state_ && state_->fired; }

    // Watches `socket` (and `resolver`) from now on; starts the timer on first use.
    void watch(const asio::any_io_executor& ex, tcp::socket* socket, tcp::resolver* resolver) {
        if (deadline_ == runtime::kNever) return;
        if (!state_) {
            state_ = std::make_shared<State>();
            timer_.emplace(ex, deadline_);
            timer_->async_wait([st = state_](const error_code& ec) {
                if (ec) return;
                st->fired = true;
                error_code ignored;
                if (st->socket) st->socket->cancel(ignored);
                if (st->resolver) st->resolver->cancel();
            });
        }
        state_->socket = socket;
        state_->resolver = resolver;
    }
    // Before what it watches goes away; the deadline still counts.
    void stop_watching() noexcept {
        if (!state_) return;
        state_->socket = nullptr;
        state_->resolver = nullptr;
    }

private:
    struct State {
        bool fired = false;
        tcp::socket* socket = nullptr;
        tcp::resolver* resolver = nullptr;
    };
    Deadline deadline_;
    std::optional<asio::steady_timer> timer_;
    std::shared_ptr<State> state_;
};

// ---- connecting ----------------------------------------------------------------

struct Connected {
    tcp::socket socket;
    std::size_t sent = 0;  // bytes of the request already written
};

int pending_socket_error(int fd) noexcept {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return errno;
    return value;
}

// One connect attempt, awaited to its end. With a request at hand, the first write
// doubles as the test for an established connection (on loopback the handshake is
// over before connect() returns), which saves a wait and a status query.
Task<Result<Connected, error_code>> connect_one(tcp::socket& socket, const tcp::endpoint& ep,
                                                std::string_view request, Watchdog& watchdog) {
    const asio::any_io_executor ex = socket.get_executor();
    error_code ec;
    socket.open(ep.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return err(ec);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const int fd = socket.native_handle();

    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
        co_return Connected{std::move(socket), 0};
    }
    if (errno != EINPROGRESS && errno != EINTR) co_return err(errno_code(errno));
    if (!request.empty()) {
        const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n >= 0) co_return Connected{std::move(socket), static_cast<std::size_t>(n)};
        const int send_errno = errno;
        if (send_errno != EAGAIN && send_errno != EWOULDBLOCK) {
            // The failed connect, as the write saw it.
            const int pending = pending_socket_error(fd);
            co_return err(errno_code(pending != 0 ? pending : send_errno));
        }
    }
    watchdog.watch(ex, &socket, nullptr);
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
    if (wec) co_return err(wec);
    const int pending = pending_socket_error(fd);
    if (pending != 0) co_return err(errno_code(pending));
    co_return Connected{std::move(socket), 0};
}

// Connects to host:port (a literal address directly, a name through the system
// resolver), trying the addresses in order, all under one deadline.
Task<Result<Connected, ClientError>> connect(const std::string& host, std::uint16_t port,
                                             ClientDuration timeout, std::string_view request) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Watchdog watchdog(deadline_after(timeout));
    const auto timed_out = [] { return ClientError::timeout("connection timed out"); };

    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        // Only names need the resolver (and the thread it runs lookups on).
        tcp::resolver resolver(ex);
        watchdog.watch(ex, nullptr, &resolver);
        auto [rec, results] = co_await resolver.async_resolve(
            host, std::to_string(port), tcp::resolver::numeric_service, tuple_awaitable);
        watchdog.stop_watching();
        if (watchdog.fired()) co_return err(timed_out());
        if (rec) {
            co_return err(ClientError::connect_error(
                fmt::format("failed to lookup address information: {}", lookup_text(rec))));
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) {
            co_return err(ClientError::connect_error("could not resolve to any address"));
        }
    }

    // One address after another, each attempt to its end, all under the one deadline.
    error_code last;
    for (const tcp::endpoint& ep : endpoints) {
        if (watchdog.fired()) co_return err(timed_out());
        tcp::socket socket(ex);
        auto attempt = co_await connect_one(socket, ep, request, watchdog);
        watchdog.stop_watching();
        if (attempt) co_return std::move(attempt).value();
        if (watchdog.fired()) co_return err(timed_out());
        last = attempt.error();
    }
    co_return err(ClientError::connect_error(io_text(last)));
}

// ---- the exchange --------------------------------------------------------------

constexpr std::chrono::microseconds kAnswerSpin{50};

ClientError parser_failure(const engine::ResponseError& e, std::optional<std::uint64_t> limit) {
    switch (e.failure) {
        case engine::ResponseFailure::BodyTooLarge:
            return ClientError::response_body_too_large(limit.value_or(0));
        case engine::ResponseFailure::Trailers:
            return ClientError::protocol_error("non-data frame in response");
        default: return ClientError::protocol_error(e.describe());
    }
}

ClientError request_timed_out() { return ClientError::timeout("request timed out"); }

// Waits until `socket` is ready for `what`, under `watchdog`: the request's timeout
// once the deadline has fired, "<failed>: <reason>" when the wait itself fails.
Task<Result<void, ClientError>> wait_ready(tcp::socket& socket, tcp::socket::wait_type what,
                                           Watchdog& watchdog, const char* failed) {
    if (watchdog.fired()) co_return err(request_timed_out());
    watchdog.watch(socket.get_executor(), &socket, nullptr);
    auto [ec] = co_await socket.async_wait(what, tuple_awaitable);
    if (!ec) co_return Result<void, ClientError>{};
    if (watchdog.fired()) co_return err(request_timed_out());
    co_return err(ClientError::protocol_error(fmt::format("{}: {}", failed, io_text(ec))));
}

// Writes the request from `sent` on, then reads one response, under `watchdog`.
// I/O goes straight to the non-blocking socket; the runtime is asked only to wait for
// readiness. Its reactor is edge-triggered, so every wait for reading comes after a
// read that drained the socket: readiness that arrived while nothing waited for it
// is not reported again.
Task<Result<http_client::RawResponse, ClientError>> exchange(
    tcp::socket& socket, std::string_view message, std::size_t sent,
    std::optional<std::uint64_t> limit, bool head_request, Watchdog& watchdog) {
    const int fd = socket.native_handle();

    while (sent < message.size()) {
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) {
            co_return err(ClientError::protocol_error(
                fmt::format("error writing the request: {}", io_text(errno_code(e)))));
        }
        auto writable = co_await wait_ready(socket, tcp::socket::wait_write, watchdog,
                                            "error writing the request");
        if (!writable) co_return err(std::move(writable).error());
    }

    engine::ResponseParser parser(engine::ResponseLimits{http_client::kMaxHeadBytes, limit},
                                  head_request);
    // A server on the same host answers within microseconds: asking the socket again
    // for a few of them before sleeping saves the sleep and the wake-up, which cost
    // more. Only for the answer's first bytes, and only within the budget.
    const Deadline spin_until = runtime::deadline_after(kAnswerSpin);
    bool spinning = true;
    bool readable = true;
    for (;;) {
        if (!readable) {
            auto readable_now = co_await wait_ready(socket, tcp::socket::wait_read, watchdog,
                                                    "error reading the response");
            if (!readable_now) co_return err(std::move(readable_now).error());
        }
        // Read until the socket has nothing more (a short read means it is drained).
        readable = false;
        for (;;) {
            const std::span<char> room = parser.prepare();
            const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
            engine::ResponseParser::State state;
            if (n > 0) {
                state = parser.commit(static_cast<std::size_t>(n));
            } else if (n == 0) {
                state = parser.finish();
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (spinning && runtime::Clock::now() < spin_until) continue;
                spinning = false;
                break;
            } else {
                co_return err(ClientError::protocol_error(fmt::format(
                    "error reading the response: {}", io_text(errno_code(errno)))));
            }
            spinning = false;
            if (state == engine::ResponseParser::State::Done) {
                engine::ResponseMessage m = parser.take();
                co_return http_client::RawResponse{m.status, std::move(m.fields),
                                                   std::move(m.body)};
            }
            if (state == engine::ResponseParser::State::Failed) {
                co_return err(parser_failure(parser.error(), limit));
            }
            if (n == 0 || static_cast<std::size_t>(n) < room.size()) break;
        }
    }
}

Task<void> run_into(const HttpClient& client, const ClientRequest& request,
                    std::optional<Result<ClientResponse, ClientError>>& out) {
    auto result = co_await client.send_async(request);
    out.emplace(std::move(result));
}

ClientError from_exception(std::exception_ptr e) noexcept {
    try {
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
            if (se.code().category() == boost::system::system_category()) {
                return ClientError::io(IoError::from_errno(se.code().value()));
            }
            return ClientError::io(IoError::custom(IoErrorKind::Other, se.what()));
        } catch (const std::bad_alloc&) {
            return ClientError::io(IoError::custom(IoErrorKind::OutOfMemory, "out of memory"));
        } catch (const std::exception& ex) {
            return ClientError::io(IoError::custom(IoErrorKind::Other, ex.what()));
        } catch (...) {
            return ClientError::io(IoError::custom(IoErrorKind::Other, "unknown failure"));
        }
    } catch (...) {
        return ClientError{};
    }
}

}  // namespace

// ---- the request message ---------------------------------------------------------

namespace http_client {

Result<std::string, ClientError> build_request_message(const ClientRequest& request) {
    const ParsedUrl& url = request.url();
    const std::string& target = url.path;

    const std::size_t query_at = target.find('?');
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        const bool bad = i < query_at ? (c == '<' || c == '>' || c == '`')
                                      : (c == '"' || c == '<' || c == '>');
        if (bad) return err(ClientError::protocol_error("invalid uri character"));
    }
    if (target.size() >= 65535) return err(ClientError::protocol_error("uri too long"));

    // Group by lower-case name in order of first appearance.
    std::vector<std::pair<std::string, std::vector<const std::string*>>> groups;
    bool has_host = false;
    bool has_user_agent = false;
    std::vector<const std::string*> content_lengths;
    for (const auto& [name, value] : request.headers()) {
        if (name.size() >= 65536) return err(ClientError::protocol_error("invalid HTTP header name"));
        for (char c : value) {
            const auto b = static_cast<unsigned char>(c);
            if ((b < 0x20 && b != '\t') || b == 0x7F) {
                return err(ClientError::protocol_error("failed to parse header value"));
            }
        }
        std::string key = lower(name);
        has_host = has_host || key == "host";
        has_user_agent = has_user_agent || key == "user-agent";
        if (key == "content-length") content_lengths.push_back(&value);
        if (key == "transfer-encoding") {
            // The body goes out whole with its length; a caller's coding would make
            // the peer frame it differently.
            return err(ClientError::protocol_error(
                "transfer-encoding cannot be set on a request with a complete body"));
        }
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == key; });
        if (it == groups.end()) {
            groups.emplace_back(std::move(key), std::vector<const std::string*>{&value});
        } else {
            it->second.push_back(&value);
        }
    }

    const std::size_t body_len = request.body() ? request.body()->size() : 0;
    for (const std::string* v : content_lengths) {
        // A caller's length that is not the body's would split or truncate it on the wire.
        if (*v != std::to_string(body_len)) {
            return err(ClientError::protocol_error("content-length does not match the body"));
        }
    }
    const ClientMethod method = request.method();
    const bool wants_length =
        content_lengths.empty() &&
        (body_len > 0 || method == ClientMethod::Post || method == ClientMethod::Put ||
         method == ClientMethod::Patch);

    std::string out;
    out.reserve(128 + target.size() + body_len);
    out.append(client_method_text(method));
    out.push_back(' ');
    out.append(target);
    out.append(" HTTP/1.1\r\n");
    for (const auto& [name, values] : groups) {
        for (const std::string* v : values) {
            out.append(name);
            out.append(": ");
            out.append(*v);
            out.append("\r\n");
        }
    }
    if (!has_host) {
        out.append("host: ");
        out.append(url.authority());
        out.append("\r\n");
    }
    if (!has_user_agent) {
        out.append("user-agent: ");
        out.append(kUserAgent);
        out.append("\r\n");
    }
    if (wants_length) {
        out.append("content-length: ");
        out.append(std::to_string(body_len));
        out.append("\r\n");
    }
    out.append("\r\n");
    if (request.body()) {
        out.append(reinterpret_cast<const char*>(request.body()->data()), body_len);
    }
    return out;
}

Task<Result<RawResponse, ClientError>> send_request_over_io(
    tcp::socket& socket, const std::string& message, ClientDuration request_timeout,
    std::optional<std::uint64_t> limit, bool head_request) {
    Watchdog watchdog(deadline_after(request_timeout));
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        co_return err(ClientError::protocol_error(
            fmt::format("error writing the request: {}", io_text(ec))));
    }
    auto result = co_await exchange(socket, message, 0, limit, head_request, watchdog);
    co_return result;
}

}  // namespace http_client

// ---- the client ------------------------------------------------------------------

Task<Result<ClientResponse, ClientError>> HttpClient::send_async(
    const ClientRequest& request) const {
    const ParsedUrl& url = request.url();
    if (url.is_https) {
        co_return err(ClientError::tls_error("TLS support not enabled; enable the client-tls feature"));
    }

    // Built before connecting so that the first write can test the connection, but
    // reported only once connected: an unreachable host reports the connect failure,
    // and an unbuildable request leaves the connection unused.
    auto message = http_client::build_request_message(request);
    const std::string_view first = message ? std::string_view(*message) : std::string_view();
    auto connected = co_await connect(url.host, url.port, config_.connect_timeout, first);
    if (!connected) co_return err(std::move(connected).error());
    Connected& c = *connected;
    if (!message) co_return err(std::move(message).error());

    // The request deadline counts from here: the connect time is not charged to it.
    Watchdog watchdog(deadline_after(config_.request_timeout));
    auto raw = co_await exchange(c.socket, *message, c.sent, config_.max_response_body_bytes,
                                 request.method() == ClientMethod::Head, watchdog);
    if (!raw) co_return err(std::move(raw).error());
    co_return response::build_client_response(raw->status, raw->fields, std::move(raw->body));
}

Result<ClientResponse, ClientError> HttpClient::send(const ClientRequest& request,
                                                     Interrupt* interrupt) const noexcept {
    try {
        std::optional<Result<ClientResponse, ClientError>> out;
        std::exception_ptr failure;
        bool interrupted = false;
        {
            // The call's own runtime. Destroying it drops the exchange if it is still
            // running (closing its connection) and waits for a lookup in progress.
            asio::io_context ctx(1);
            asio::co_spawn(ctx, run_into(*this, request, out),
                           [&failure](std::exception_ptr e) { failure = e; });
            if (interrupt == nullptr) {
                ctx.run();
            } else {
                for (;;) {
                    ctx.run_for(kInterruptPoll);
                    if (ctx.stopped()) break;
                    if (interrupt->requested()) {
                        interrupted = true;
                        break;
                    }
                }
            }
        }
        if (interrupted) {
            return err(ClientError::io(IoError::custom(IoErrorKind::Interrupted, "interrupted")));
        }
        if (failure) return err(from_exception(failure));
        if (!out) return err(ClientError::io(IoError::custom(IoErrorKind::Other, "exchange did not complete")));
        return std::move(*out);
    } catch (...) {
        return err(from_exception(std::current_exception()));
    }
}

}  // namespace corvane::client
