#include "client/http_client.hpp"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/io_error.hpp"

namespace corvane::client {
namespace {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClosedEarly = "connection closed before message completed";

// ---- text helpers --------------------------------------------------------------

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = util::ascii::to_lower(c);
    return out;
}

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

// now + d, or nullopt when the sum is beyond the clock (such a deadline never fires).
std::optional<Clock::time_point> deadline_after(ClientDuration d) noexcept {
    const Clock::time_point now = Clock::now();
    const auto room = static_cast<unsigned __int128>(
        (Clock::time_point::max() - now).count());
    const unsigned __int128 ns =
        static_cast<unsigned __int128>(d.secs) * 1'000'000'000u + d.nanos;
    if (ns > room) return std::nullopt;
    return now + Clock::duration(static_cast<Clock::duration::rep>(ns));
}

// Arms a timer that, when the deadline passes, marks itself fired and runs `on_fire`
// (which cancels the operations in flight). The exchange checks fired() whenever an
// operation fails and before it starts the next one, so an operation that completed
// at the same wake-up still counts. Disarmed on destruction.
class Watchdog {
public:
    Watchdog(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline,
             std::function<void()> on_fire)
        : timer_(ex), state_(std::make_shared<State>()) {
        state_->on_fire = std::move(on_fire);
        if (!deadline) return;
        timer_.expires_at(*deadline);
        timer_.async_wait([st = state_](const error_code& ec) {
            if (ec || !st->armed) return;
            st->fired = true;
            if (st->on_fire) st->on_fire();
        });
    }
    ~Watchdog() {
        state_->armed = false;
        state_->on_fire = nullptr;
        try {
            timer_.cancel();
        } catch (...) {
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool fired() const noexcept { return state_->fired; }

private:
    struct State {
        bool armed = true;
        bool fired = false;
        std::function<void()> on_fire;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// ---- connecting ----------------------------------------------------------------

Task<Result<tcp::socket, ClientError>> connect(const std::string& host, std::uint16_t port,
                                               ClientDuration timeout) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    tcp::socket socket(ex);
    Watchdog watchdog(ex, deadline_after(timeout), [&resolver, &socket] {
        resolver.cancel();
        error_code ignored;
        socket.cancel(ignored);
    });
    const auto timed_out = [] { return ClientError::timeout("connection timed out"); };

    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        auto [rec, results] = co_await resolver.async_resolve(
            host, std::to_string(port), tcp::resolver::numeric_service, tuple_awaitable);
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
        error_code oec;
        socket.open(ep.protocol(), oec);
        if (oec) {
            last = oec;
            continue;
        }
        auto [cec] = co_await socket.async_connect(ep, tuple_awaitable);
        if (!cec) co_return std::move(socket);
        if (watchdog.fired()) co_return err(timed_out());
        last = cec;
        socket.close(oec);
    }
    co_return err(ClientError::connect_error(io_text(last)));
}

// ---- reading the response ------------------------------------------------------

// Beast's response parser with our limits: the head may take kMaxHeadBytes, the body
// is counted here against the caller's limit, trailer fields are refused.
class ResponseParser final : public bhttp::basic_parser<false> {
public:
    enum class Failure { None, TooLarge, Trailers };

    ResponseParser(std::optional<std::uint64_t> limit, bool head_request) : limit_(limit) {
        header_limit(static_cast<std::uint32_t>(http_client::kMaxHeadBytes));
        body_limit(boost::none);
        eager(true);
        if (head_request) skip(true);
    }

    std::uint16_t status() const noexcept { return status_; }
    Failure failure() const noexcept { return failure_; }
    std::vector<std::pair<std::string, std::string>>& fields() noexcept { return fields_; }
    std::vector<std::uint8_t>& body() noexcept { return body_; }

private:
    void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                         error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
        status_ = static_cast<std::uint16_t>(code);
    }
    void on_field_impl(bhttp::field, boost::beast::string_view name,
                       boost::beast::string_view value, error_code& ec) override {
        if (in_trailers_) {
            failure_ = Failure::Trailers;
            ec = bhttp::error::bad_field;
            return;
        }
        fields_.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view data, error_code& ec) override {
        return append(data, ec);
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                              error_code&) override {
        if (size == 0) in_trailers_ = true;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   error_code& ec) override {
        return append(data, ec);
    }
    void on_finish_impl(error_code&) override {}

    // The running total is tested before the bytes are kept, so the buffer never
    // holds more than the limit.
    std::size_t append(boost::beast::string_view data, error_code& ec) {
        total_ += data.size();
        if (limit_ && total_ > *limit_) {
            failure_ = Failure::TooLarge;
            ec = bhttp::error::body_limit;
            return 0;
        }
        body_.insert(body_.end(), data.begin(), data.end());
        return data.size();
    }

    std::optional<std::uint64_t> limit_;
    std::uint64_t total_ = 0;
    std::uint16_t status_ = 0;
    bool in_trailers_ = false;
    Failure failure_ = Failure::None;
    std::vector<std::pair<std::string, std::string>> fields_;
    std::vector<std::uint8_t> body_;
};

// Unconsumed input, compacted and grown on demand (up to the head limit).
class ReadBuffer {
public:
    ReadBuffer() : data_(8192) {}
    char* begin() noexcept { return data_.data() + start_; }
    std::size_t size() const noexcept { return end_ - start_; }
    void consume(std::size_t n) noexcept {
        start_ += n;
        if (start_ == end_) start_ = end_ = 0;
    }
    // Room at the end for a read; empty when the buffer is full at its largest.
    asio::mutable_buffer prepare() {
        if (end_ == data_.size() && start_ > 0) {
            std::copy(data_.begin() + static_cast<std::ptrdiff_t>(start_),
                      data_.begin() + static_cast<std::ptrdiff_t>(end_), data_.begin());
            end_ -= start_;
            start_ = 0;
        }
        if (end_ == data_.size() && data_.size() < http_client::kMaxHeadBytes) {
            data_.resize(std::min(data_.size() * 2, http_client::kMaxHeadBytes));
        }
        return asio::buffer(data_.data() + end_, data_.size() - end_);
    }
    void commit(std::size_t n) noexcept { end_ += n; }

private:
    std::vector<char> data_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Control bytes in a field value would make the parser refuse the whole response;
// such a value is to be dropped instead. Within the head they become 0x80, which the
// parser accepts and the response conversion drops; CR and LF keep their framing
// role. `data` always starts at a line start of the head (the parser consumes whole
// lines), so the head ends at a leading empty line or at the first CRLF CRLF.
void soften_head_controls(char* data, std::size_t size) noexcept {
    const std::string_view view(data, size);
    if (view.substr(0, 2) == "\r\n") return;
    const std::size_t end = view.find("\r\n\r\n");
    const std::size_t limit = end == std::string_view::npos ? size : end;
    for (std::size_t i = 0; i < limit; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) {
            data[i] = static_cast<char>(0x80);
        }
    }
}

std::string describe_parse_error(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return "message head is too large";
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::short_read) {
        return std::string(kClosedEarly);
    }
    return fmt::format("invalid HTTP response: {}", ec.message());
}

ClientError parser_failure(const ResponseParser& parser, std::optional<std::uint64_t> limit,
                           const error_code& ec) {
    switch (parser.failure()) {
        case ResponseParser::Failure::TooLarge:
            return ClientError::response_body_too_large(limit.value_or(0));
        case ResponseParser::Failure::Trailers:
            return ClientError::protocol_error("non-data frame in response");
        case ResponseParser::Failure::None: break;
    }
    return ClientError::protocol_error(describe_parse_error(ec));
}

Task<Result<http_client::RawResponse, ClientError>> exchange(
    tcp::socket& socket, const std::string& message, std::optional<std::uint64_t> limit,
    bool head_request, const Watchdog& watchdog) {
    const auto timed_out = [] { return ClientError::timeout("request timed out"); };

    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(message),
                                                     tuple_awaitable);
    (void)written;
    if (wec) {
        if (watchdog.fired()) co_return err(timed_out());
        co_return err(ClientError::protocol_error(
            fmt::format("error writing the request: {}", io_text(wec))));
    }

    ReadBuffer buf;
    std::optional<ResponseParser> parser;
    parser.emplace(limit, head_request);
    for (;;) {
        if (parser->is_done()) {
            const std::uint16_t status = parser->status();
            if (status >= 100 && status < 200 && status != 101) {
                // An interim answer: the final response follows.
                parser.emplace(limit, head_request);
                continue;
            }
            http_client::RawResponse out;
            out.status = status;
            out.fields = std::move(parser->fields());
            out.body = std::move(parser->body());
            co_return out;
        }
        if (buf.size() > 0) {
            if (!parser->is_header_done()) soften_head_controls(buf.begin(), buf.size());
            error_code pec;
            const std::size_t used = parser->put(asio::buffer(buf.begin(), buf.size()), pec);
            buf.consume(used);
            if (pec && pec != bhttp::error::need_more) {
                co_return err(parser_failure(*parser, limit, pec));
            }
            if (!pec && (used > 0 || parser->is_done())) continue;
        }

        if (watchdog.fired()) co_return err(timed_out());
        const asio::mutable_buffer room = buf.prepare();
        if (room.size() == 0) {
            co_return err(ClientError::protocol_error("message head is too large"));
        }
        auto [rec, n] = co_await socket.async_read_some(room, tuple_awaitable);
        buf.commit(n);
        if (rec == asio::error::eof) {
            // The parser has seen every buffered byte and asked for more.
            if (!parser->got_some()) {
                co_return err(ClientError::protocol_error(std::string(kClosedEarly)));
            }
            error_code eec;
            parser->put_eof(eec);
            if (eec) co_return err(parser_failure(*parser, limit, eec));
            continue;
        }
        if (rec) {
            if (watchdog.fired()) co_return err(timed_out());
            co_return err(ClientError::protocol_error(
                fmt::format("error reading the response: {}", io_text(rec))));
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
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Watchdog watchdog(ex, deadline_after(request_timeout), [&socket] {
        error_code ignored;
        socket.cancel(ignored);
    });
    auto result = co_await exchange(socket, message, limit, head_request, watchdog);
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

    auto connected = co_await connect(url.host, url.port, config_.connect_timeout);
    if (!connected) co_return err(std::move(connected).error());
    tcp::socket socket = std::move(connected).value();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    // Built only once connected: an unreachable host reports the connect failure.
    auto message = http_client::build_request_message(request);
    if (!message) co_return err(std::move(message).error());

    auto raw = co_await http_client::send_request_over_io(
        socket, *message, config_.request_timeout, config_.max_response_body_bytes,
        request.method() == ClientMethod::Head);
    if (!raw) co_return err(std::move(raw).error());
    co_return response::build_client_response(raw->status, raw->fields, std::move(raw->body));
}

Result<ClientResponse, ClientError> HttpClient::send(const ClientRequest& request) const noexcept {
    try {
        std::optional<Result<ClientResponse, ClientError>> out;
        std::exception_ptr failure;
        {
            // The call's own runtime; destroying it waits for a lookup still running.
            asio::io_context ctx(1);
            asio::co_spawn(ctx, run_into(*this, request, out),
                           [&failure](std::exception_ptr e) { failure = e; });
            ctx.run();
        }
        if (failure) return err(from_exception(failure));
        if (!out) return err(ClientError::io(IoError::custom(IoErrorKind::Other, "exchange did not complete")));
        return std::move(*out);
    } catch (...) {
        return err(from_exception(std::current_exception()));
    }
}

}  // namespace corvane::client
