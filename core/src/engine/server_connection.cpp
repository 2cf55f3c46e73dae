#include "engine/server_connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "engine/date_cache.hpp"
#include "engine/stream_body.hpp"
#include "util/ascii.hpp"
#include "util/io_error.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::engine {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8 * 1024;
// A streamed body's chunks that are already at hand go out in one write, up to these.
// (Asio hands at most 64 buffers to one system call.)
constexpr std::size_t kMaxGather = 32;
constexpr std::size_t kMaxGatherChunked = 20;  // three buffers per chunk
constexpr std::uint64_t kGatherBytes = 256 * 1024;
// A long body lets the other connections have their turn after each this much, so
// that one whose socket keeps taking everything does not hold the thread.
constexpr std::uint64_t kTurnBytes = 256 * 1024;

std::string_view trim_ows(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls f for each non-empty element of a comma-separated list, trimmed.
template <class F>
void for_each_token(std::string_view list, F&& f) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = trim_ows(list.substr(0, comma));
        if (!item.empty()) f(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool has_token(std::string_view list, std::string_view token) {
    bool found = false;
    for_each_token(list, [&](std::string_view t) { found = found || util::ascii::iequals(t, token); });
    return found;
}

std::optional<std::uint64_t> parse_length(std::string_view s) noexcept {
    s = trim_ows(s);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

Clock::time_point saturating_deadline(Clock::duration d) noexcept {
    auto now = Clock::now();
    if (d <= Clock::duration::zero()) return now;
    if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + d;
}

std::string io_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return IoError::from_errno(ec.value()).to_string();
    return ec.message();
}

bool is_eof(const error_code& ec) noexcept { return ec == asio::error::eof; }

// Why the engine refused a head, beyond what Beast reports itself.
enum class Refusal : std::uint8_t {
    None,
    TooManyFields,
    ContentLengthList,
    TransferEncodingWithLength,
    TransferEncodingNotChunked,
    TransferEncodingInHttp10,
};

// A contiguous input buffer: Beast needs a whole head in one piece. Grows up to its
// cap and keeps its storage for the life of the connection.
class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t cap) : cap_(cap) {}

    std::string_view readable() const noexcept {
        return {data_.data() + begin_, end_ - begin_};
    }
    bool empty() const noexcept { return begin_ == end_; }
    bool full() const noexcept { return end_ - begin_ >= cap_; }
    void consume(std::size_t n) noexcept {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    asio::mutable_buffer prepare() {
        if (data_.size() - end_ < kReadChunk) {
            if (begin_ > 0) {
                std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            if (data_.size() - end_ < kReadChunk && data_.size() < cap_)
                data_.resize(std::min(cap_, std::max(data_.size() * 2, end_ + kReadChunk)));
        }
        return asio::buffer(data_.data() + end_, data_.size() - end_);
    }
    void commit(std::size_t n) noexcept { end_ += n; }

private:
    std::vector<char> data_;
    std::size_t begin_ = 0, end_ = 0;
    std::size_t cap_;
};

// Beast's request parser with our own head store and the framing checks Beast leaves
// out. One per request (Beast parsers are not reusable); it allocates nothing itself.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    RequestParser(RequestHead& head, const ServerOptions& opts) : head_(head), opts_(opts) {
        header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(opts.max_request_line_bytes + 2, UINT32_MAX)));
        body_limit(opts.max_body_bytes ? boost::optional<std::uint64_t>(*opts.max_body_bytes)
                                       : boost::none);
    }

    bool line_done() const noexcept { return line_done_; }
    Refusal refusal() const noexcept { return refusal_; }
    bool expects_continue() const noexcept { return expect_continue_; }
    bool request_keep_alive() const noexcept { return keep_alive_; }

    // Data produced by the last put(), if any.
    std::optional<Bytes> chunk;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, error_code&) override {
        http10_ = version < 11;
        head_.reset({method.data(), method.size()}, {target.data(), target.size()},
                    http10_ ? HttpVersion::Http10 : HttpVersion::Http11);
        line_done_ = true;
        header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(opts_.max_header_bytes, UINT32_MAX)));
    }

    void on_response_impl(int, beast::string_view, int, error_code&) override {}

    void on_field_impl(bhttp::field f, beast::string_view name_in, beast::string_view value_in,
                       error_code& ec) override {
        if (is_header_done()) return;  // trailers are read and dropped
        std::string_view name{name_in.data(), name_in.size()};
        std::string_view value{value_in.data(), value_in.size()};
        if (++fields_ > opts_.max_header_count) {
            refusal_ = Refusal::TooManyFields;
            ec = bhttp::error::header_limit;
            return;
        }
        switch (f) {
            case bhttp::field::content_length:
                ++length_fields_;
                // Beast accepts "5, 5"; a list is ambiguous framing to somebody.
                if (value.find(',') != std::string_view::npos) {
                    refusal_ = Refusal::ContentLengthList;
                    ec = bhttp::error::bad_content_length;
                    return;
                }
                break;
            case bhttp::field::transfer_encoding:
                te_seen_ = true;
                for_each_token(value, [&](std::string_view coding) {
                    auto semi = coding.find(';');
                    auto name_only = trim_ows(coding.substr(0, semi));
                    te_last_chunked_ = util::ascii::iequals(name_only, "chunked");
                    if (te_last_chunked_) ++te_chunked_;
                });
                break;
            case bhttp::field::connection:
                for_each_token(value, [&](std::string_view t) {
                    if (util::ascii::iequals(t, "close")) conn_close_ = true;
                    if (util::ascii::iequals(t, "keep-alive")) conn_keep_alive_ = true;
                });
                break;
            case bhttp::field::expect:
                if (util::ascii::iequals(trim_ows(value), "100-continue")) expect_continue_ = true;
                break;
            default:
                break;
        }
        head_.mutable_headers().append(name, value);
    }

    void on_header_impl(error_code& ec) override {
        if (te_seen_) {
            if (http10_)
                refusal_ = Refusal::TransferEncodingInHttp10;
            else if (length_fields_ > 0)
                refusal_ = Refusal::TransferEncodingWithLength;
            else if (!te_last_chunked_ || te_chunked_ != 1 || !chunked())
                refusal_ = Refusal::TransferEncodingNotChunked;
            if (refusal_ != Refusal::None) {
                ec = bhttp::error::bad_transfer_encoding;
                return;
            }
        }
        keep_alive_ = http10_ ? (conn_keep_alive_ && !conn_close_) : !conn_close_;
        expect_continue_ = expect_continue_ && !http10_;
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        if (!body.empty()) chunk = Bytes::copy_from(std::string_view{body.data(), body.size()});
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   error_code&) override {
        if (!body.empty()) chunk = Bytes::copy_from(std::string_view{body.data(), body.size()});
        return body.size();
    }

    void on_finish_impl(error_code&) override {}

    RequestHead& head_;
    const ServerOptions& opts_;
    bool line_done_ = false;
    bool http10_ = false;
    std::size_t fields_ = 0;
    std::size_t length_fields_ = 0;
    bool te_seen_ = false;
    bool te_last_chunked_ = false;
    std::size_t te_chunked_ = 0;
    bool conn_close_ = false;
    bool conn_keep_alive_ = false;
    bool keep_alive_ = false;
    bool expect_continue_ = false;
    Refusal refusal_ = Refusal::None;
};

struct HeadRefusal {
    std::uint16_t status;
    std::string_view reason;
};

HeadRefusal classify(const RequestParser& p, const error_code& ec) {
    switch (p.refusal()) {
        case Refusal::TooManyFields: return {431, "too many header fields"};
        case Refusal::ContentLengthList: return {400, "content-length holds a list"};
        case Refusal::TransferEncodingWithLength:
            return {400, "transfer-encoding together with content-length"};
        case Refusal::TransferEncodingNotChunked:
            return {400, "transfer-encoding does not end in a single chunked"};
        case Refusal::TransferEncodingInHttp10:
            return {400, "transfer-encoding in an HTTP/1.0 request"};
        case Refusal::None: break;
    }
    if (ec == bhttp::error::header_limit)
        return p.line_done() ? HeadRefusal{431, "header fields too large"}
                             : HeadRefusal{414, "request line too long"};
    if (ec == bhttp::error::bad_method) return {400, "bad method"};
    if (ec == bhttp::error::bad_target) return {400, "bad request target"};
    if (ec == bhttp::error::bad_version) return {400, "bad HTTP version"};
    if (ec == bhttp::error::bad_field) return {400, "bad header field name"};
    if (ec == bhttp::error::bad_value) return {400, "bad header field value"};
    if (ec == bhttp::error::bad_content_length) return {400, "bad content-length"};
    if (ec == bhttp::error::multiple_content_length)
        return {400, "differing content-length values"};
    if (ec == bhttp::error::bad_transfer_encoding) return {400, "bad transfer-encoding"};
    if (ec == bhttp::error::bad_line_ending) return {400, "bad line ending"};
    if (ec == bhttp::error::body_limit) return {413, "declared body too large"};
    return {400, "malformed request head"};
}

// A parser failure inside the body: malformed framing from the peer, except the
// engine's own body limit.
IncomingError body_parse_error(const error_code& ec) {
    using Kind = IncomingError::Kind;
    if (ec == bhttp::error::body_limit) return {"request body too large", Kind::Transport};
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
        return {"bad chunked encoding", Kind::Framing};
    if (ec == bhttp::error::header_limit) return {"chunked trailer too large", Kind::Framing};
    return {"bad request body framing", Kind::Framing};
}

std::string_view canonical_text(std::uint16_t status) {
    switch (status) {
        case 400: return "400 Bad Request\n";
        case 413: return "413 Payload Too Large\n";
        case 414: return "414 URI Too Long\n";
        case 431: return "431 Request Header Fields Too Large\n";
        default: return "500 Internal Server Error\n";
    }
}

void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, p);
}

void append_status_line(std::string& out, std::uint16_t status) {
    out.append("HTTP/1.1 ");
    append_number(out, status);
    out.push_back(' ');
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (reason != "<unknown-status>") out.append(reason.data(), reason.size());
    out.append("\r\n");
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    const std::size_t at = out.size();
    out.append(name);
    for (std::size_t i = at; i < out.size(); ++i) out[i] = util::ascii::to_lower(out[i]);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

// The connection's strand. Over the io_context's own executor type when the socket
// has one: every completion then passes one layer of type erasure less.
asio::any_io_executor make_connection_strand(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>())
        return asio::make_strand(*io);
    return asio::make_strand(ex);
}

bool strand_running(const asio::any_io_executor& s) noexcept {
    if (const auto* a = s.target<asio::strand<asio::io_context::executor_type>>())
        return a->running_in_this_thread();
    if (const auto* b = s.target<asio::strand<asio::any_io_executor>>())
        return b->running_in_this_thread();
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------

std::string EngineError::message() const {
    switch (kind) {
        case EngineErrorKind::Io: return fmt::format("connection I/O error: {}", detail);
        case EngineErrorKind::HeaderTimeout: return "timed out reading the request head";
        case EngineErrorKind::BadRequest:
            return fmt::format("refused request head ({}): {}", status, detail);
        case EngineErrorKind::IncompleteRequest:
            return "connection closed before the request head was complete";
        case EngineErrorKind::ResponseBody:
            return fmt::format("response body failed: {}", detail);
        case EngineErrorKind::Handler:
            return fmt::format("request handler failed: {}", detail);
        case EngineErrorKind::Aborted: return "connection aborted";
    }
    return "connection error";
}

class EngineBody;

struct ServerConnection::State : std::enable_shared_from_this<ServerConnection::State> {
    State(tcp::socket s, RequestHandler h, ServerOptions o)
        : socket(std::move(s)),
          strand(make_connection_strand(socket.get_executor())),
          handler(std::move(h)),
          opts(std::move(o)),
          rbuf(std::max(opts.max_request_line_bytes + 2, opts.max_header_bytes) + 2 * kReadChunk),
          timer(strand) {}

    tcp::socket socket;
    asio::any_io_executor strand;  // see make_connection_strand
    RequestHandler handler;
    ServerOptions opts;
    ReadBuffer rbuf;
    std::optional<RequestParser> parser;
    RequestHead head;
    std::string wbuf;
    // One gathered write of a streamed body (kept here, out of the coroutine frame):
    // its chunks, their chunk-size lines (16 hex digits and CRLF at most) and buffers.
    std::array<Bytes, kMaxGather> gather_frames;
    std::array<std::array<char, 18>, kMaxGather> chunk_lines;
    std::array<asio::const_buffer, 1 + 3 * kMaxGather> gather_bufs;
    // One timer for the head and linger deadlines. Arming only moves `deadline`; the
    // wait in flight (if any) is kept when it ends no later, and on waking re-checks
    // the deadline, so a keep-alive exchange costs no timer queue work.
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t timer_gen = 0;
    bool timer_waiting = false;
    bool timed_out = false;

    bool started = false;
    bool graceful = false;
    bool head_wait = false;  // between exchanges: reading the next request head
    bool peer_eof = false;

    // The body of the request in progress.
    std::shared_ptr<EngineBody> body;
    std::uint64_t seq = 0;
    bool body_open = false;
    bool body_reading = false;
    bool body_failed = false;
    bool continue_sent = false;

    void arm_timer(Clock::duration d);
    void disarm_timer();  // lazy: the deadline goes, a wait in flight stays
    void stop_timer();    // cancels the wait too, releasing what it holds
    void start_wait(Clock::time_point at);
    // Writes all of `bufs`: at once as far as the socket takes it, the rest waiting.
    Task<error_code> write_all(std::span<asio::const_buffer> bufs);
    void request_graceful();

    Task<BodyItem> read_body(EngineBody& b);
    static Task<BodyItem> read_body_owned(std::shared_ptr<State> self,
                                          std::shared_ptr<EngineBody> b);
    static Task<Result<void, EngineError>> run(std::shared_ptr<State> self);

    Task<Result<void, EngineError>> serve_loop();
    Task<Result<bool, EngineError>> read_head();  // false: closed cleanly
    Task<Result<void, EngineError>> refuse_head(const error_code& ec);
    Task<Result<bool, EngineError>> write_response(Response resp);  // true: keep alive
    Task<void> close(bool linger);
    void abort() noexcept;
    bool finish_body_from_buffer();
};

class EngineBody final : public IncomingBody, public std::enable_shared_from_this<EngineBody> {
public:
    explicit EngineBody(std::weak_ptr<ServerConnection::State> st) : state_(std::move(st)) {}

    Task<BodyItem> next() override {
        if (finished_) co_return BodyEnd{};
        auto st = state_.lock();
        if (!st) {
            finished_ = true;
            co_return IncomingError{"connection closed"};
        }
        try {
            if (strand_running(st->strand)) co_return co_await st->read_body(*this);
            // Another executor: the read runs on the connection's strand.
            auto task = ServerConnection::State::read_body_owned(st, shared_from_this());
            co_return co_await asio::co_spawn(st->strand, std::move(task), asio::use_awaitable);
        } catch (const std::exception&) {
            finished_ = true;
        }
        co_return IncomingError{"request body read cancelled"};
    }

    void reset(std::uint64_t seq) noexcept {
        seq_ = seq;
        finished_ = false;
    }
    std::uint64_t seq() const noexcept { return seq_; }
    void finish() noexcept { finished_ = true; }

private:
    std::weak_ptr<ServerConnection::State> state_;
    std::uint64_t seq_ = 0;
    bool finished_ = false;
};

void ServerConnection::State::arm_timer(Clock::duration d) {
    timed_out = false;
    deadline = saturating_deadline(d);
    if (deadline == Clock::time_point::max()) return;  // never fires
    if (!timer_waiting || timer.expiry() > deadline) start_wait(deadline);
}

void ServerConnection::State::start_wait(Clock::time_point at) {
    ++timer_gen;
    timer_waiting = true;
    timer.expires_at(at);  // a wait still in flight ends as superseded
    timer.async_wait([self = shared_from_this(), gen = timer_gen](const error_code& ec) {
        if (gen != self->timer_gen) return;  // superseded by a newer wait
        self->timer_waiting = false;
        if (ec || self->deadline == Clock::time_point::max()) return;
        if (Clock::now() < self->deadline) {
            self->start_wait(self->deadline);  // moved on since this wait began
            return;
        }
        self->timed_out = true;
        error_code ignored;
        self->socket.cancel(ignored);
    });
}

void ServerConnection::State::disarm_timer() { deadline = Clock::time_point::max(); }

void ServerConnection::State::stop_timer() {
    deadline = Clock::time_point::max();
    if (!timer_waiting) return;
    ++timer_gen;
    timer_waiting = false;
    timer.cancel();
}

Task<error_code> ServerConnection::State::write_all(std::span<asio::const_buffer> bufs) {
    std::size_t first = 0;
    auto skip_empty = [&] {
        while (first < bufs.size() && bufs[first].size() == 0) ++first;
    };
    skip_empty();
    if (first == bufs.size()) co_return error_code{};
    // The socket is in non-blocking mode: this takes what fits and never waits. A
    // response that fits is then written without a round through the scheduler.
    error_code ec;
    std::size_t n = socket.write_some(bufs.subspan(first), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    while (n > 0 && first < bufs.size()) {
        const std::size_t k = std::min(n, bufs[first].size());
        bufs[first] += k;
        n -= k;
        skip_empty();
    }
    if (first == bufs.size()) co_return error_code{};
    auto [wec, wn] = co_await asio::async_write(socket, bufs.subspan(first), kUseTuple);
    (void)wn;
    co_return wec;
}

void ServerConnection::State::request_graceful() {
    graceful = true;
    if (head_wait) {
        error_code ignored;
        socket.cancel(ignored);
    }
}

void ServerConnection::State::abort() noexcept {
    stop_timer();
    error_code ignored;
    socket.close(ignored);
}

Task<BodyItem> ServerConnection::State::read_body_owned(std::shared_ptr<State> self,
                                                        std::shared_ptr<EngineBody> b) {
    co_return co_await self->read_body(*b);
}

// Runs on the strand. Pulls the next data piece of the current request's body through
// the parser, reading the socket as needed.
Task<BodyItem> ServerConnection::State::read_body(EngineBody& b) {
    if (b.seq() != seq || !body_open || !parser) {
        b.finish();
        co_return IncomingError{"request body is no longer available"};
    }
    if (body_reading) co_return IncomingError{"request body is already being read"};
    if (body_failed) {
        b.finish();
        co_return BodyEnd{};
    }
    body_reading = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{body_reading};

    auto fail = [&](IncomingError e) -> BodyItem {
        body_failed = true;
        b.finish();
        return e;
    };

    for (;;) {
        if (parser->is_done()) {
            b.finish();
            co_return BodyEnd{};
        }
        bool need_more = rbuf.empty();
        if (!need_more) {
            error_code ec;
            parser->chunk.reset();
            auto n = parser->put(asio::buffer(rbuf.readable().data(), rbuf.readable().size()), ec);
            rbuf.consume(n);
            if (ec && ec != bhttp::error::need_more) co_return fail(body_parse_error(ec));
            if (parser->chunk) {
                auto data = std::move(*parser->chunk);
                parser->chunk.reset();
                co_return data;
            }
            if (parser->is_done()) continue;
            need_more = ec == bhttp::error::need_more || n == 0;
            if (!need_more) continue;
        }
        if (rbuf.full()) co_return fail({"chunk framing too large", IncomingError::Kind::Framing});
        if (parser->expects_continue() && !continue_sent) {
            continue_sent = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(
                socket, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple);
            (void)wn;
            if (wec) co_return fail({io_text(wec)});
        }
        auto [ec, n] = co_await socket.async_read_some(rbuf.prepare(), kUseTuple);
        if (ec) {
            if (is_eof(ec)) {
                peer_eof = true;
                co_return fail({"connection closed before the request body was complete"});
            }
            if (ec == asio::error::operation_aborted) co_return fail({"request body read cancelled"});
            co_return fail({io_text(ec)});
        }
        rbuf.commit(n);
    }
}

// After the callback: completes the body from bytes already received, so that a small
// unread body does not cost the connection. True when the body is complete.
bool ServerConnection::State::finish_body_from_buffer() {
    if (!parser) return true;
    while (!parser->is_done() && !body_failed && !rbuf.empty()) {
        error_code ec;
        auto n = parser->put(asio::buffer(rbuf.readable().data(), rbuf.readable().size()), ec);
        rbuf.consume(n);
        parser->chunk.reset();
        if (ec == bhttp::error::need_more) break;
        if (ec) {
            body_failed = true;
            break;
        }
        if (n == 0) break;
    }
    return parser->is_done();
}

Task<Result<bool, EngineError>> ServerConnection::State::read_head() {
    parser.emplace(head, opts);
    if (opts.header_read_timeout) arm_timer(*opts.header_read_timeout);
    struct Disarm {
        State& s;
        ~Disarm() {
            s.head_wait = false;
            s.disarm_timer();
        }
    } disarm{*this};

    for (;;) {
        // Between exchanges a graceful close is immediate, also with part or all of
        // a next head received.
        if (graceful) {
            co_await close(!rbuf.empty() || parser->got_some());
            co_return false;
        }
        if (!parser->got_some()) {
            // An empty line before a request line is skipped.
            auto in = rbuf.readable();
            std::size_t skip = 0;
            while (skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
            rbuf.consume(skip);
        }
        if (!rbuf.empty()) {
            error_code ec;
            auto n = parser->put(asio::buffer(rbuf.readable().data(), rbuf.readable().size()), ec);
            rbuf.consume(n);
            if (!ec && parser->is_header_done()) co_return true;
            if (ec && ec != bhttp::error::need_more) {
                auto r = co_await refuse_head(ec);
                if (!r) co_return err(std::move(r.error()));
                co_return false;
            }
            if (rbuf.full()) {
                auto r = co_await refuse_head(bhttp::error::header_limit);
                if (!r) co_return err(std::move(r.error()));
                co_return false;
            }
        }
        head_wait = true;
        auto [ec, n] = co_await socket.async_read_some(rbuf.prepare(), kUseTuple);
        head_wait = false;
        if (timed_out && !ec) ec = asio::error::operation_aborted;
        if (ec) {
            bool began = !rbuf.empty() || parser->got_some();
            if (timed_out) {
                abort();
                co_return err(EngineError{EngineErrorKind::HeaderTimeout, 0, {}});
            }
            if (ec == asio::error::operation_aborted && graceful) {
                co_await close(began);
                co_return false;
            }
            if (is_eof(ec)) {
                peer_eof = true;
                abort();
                if (!began) co_return false;
                co_return err(EngineError{EngineErrorKind::IncompleteRequest, 0, {}});
            }
            abort();
            if (ec == asio::error::operation_aborted)
                co_return err(EngineError{EngineErrorKind::Aborted, 0, {}});
            co_return err(EngineError{EngineErrorKind::Io, 0, io_text(ec)});
        }
        rbuf.commit(n);
    }
}

Task<Result<void, EngineError>> ServerConnection::State::refuse_head(const error_code& ec) {
    disarm_timer();
    auto refusal = classify(*parser, ec);
    auto text = canonical_text(refusal.status);
    bool head_method = parser->line_done() && head.is_head();
    wbuf.clear();
    append_status_line(wbuf, refusal.status);
    append_field(wbuf, "content-type", "text/plain; charset=utf-8");
    wbuf.append("content-length: ");
    append_number(wbuf, text.size());
    wbuf.append("\r\nconnection: close\r\ndate: ");
    wbuf.append(cached_http_date());
    wbuf.append("\r\n\r\n");
    if (!head_method) wbuf.append(text);
    EngineError error{EngineErrorKind::BadRequest, refusal.status, std::string(refusal.reason)};
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(wbuf), kUseTuple);
    (void)wn;
    if (wec) {
        abort();
        co_return err(std::move(error));
    }
    co_await close(true);
    co_return err(std::move(error));
}

// Shuts down our side; with linger, reads and drops what the peer still sends for a
// while so that the kernel does not answer it with a reset that discards our answer.
Task<void> ServerConnection::State::close(bool linger) {
    error_code ignored;
    if (linger && !peer_eof && !body_reading && socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        arm_timer(opts.linger_timeout);
        std::array<char, 4096> sink;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
            (void)n;
            if (ec) break;
        }
        disarm_timer();
    }
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    stop_timer();
    co_return;
}

Task<Result<bool, EngineError>> ServerConnection::State::write_response(Response resp) {
    const bool head_req = head.is_head();
    const bool http10 = head.version() == HttpVersion::Http10;

    if (resp.status < 100 || resp.status > 999) {
        Response fallback;
        fallback.status = 500;
        fallback.fields.push_back({"content-type", "text/plain; charset=utf-8"});
        fallback.body = Bytes::copy_from(std::string_view("500 Internal Server Error\n"));
        resp = std::move(fallback);
    }
    const std::uint16_t status = resp.status;
    const bool informational = status / 100 == 1;
    const bool no_body = head_req || informational || status == 204 || status == 304;

    // What the response's own fields say, each field judged once.
    enum class Role : std::uint8_t { Invalid, Framing, Connection, Plain };
    auto role_of = [](const Field& f) {
        if (!is_valid_field_name(f.name) || !is_valid_field_value(f.value)) return Role::Invalid;
        if (util::ascii::iequals(f.name, "content-length") || util::ascii::iequals(f.name, "transfer-encoding"))
            return Role::Framing;
        if (util::ascii::iequals(f.name, "connection")) return Role::Connection;
        return Role::Plain;
    };
    constexpr std::size_t kKnownRoles = 32;  // beyond these, judged again when written
    std::array<Role, kKnownRoles> roles;
    std::optional<std::uint64_t> declared;
    bool resp_close = false, resp_keep_alive = false, has_date = false;
    for (std::size_t i = 0; i < resp.fields.size(); ++i) {
        const auto& f = resp.fields[i];
        const Role role = role_of(f);
        if (i < kKnownRoles) roles[i] = role;
        if (role == Role::Invalid) continue;
        if (role == Role::Framing) {
            if (!declared && util::ascii::iequals(f.name, "content-length"))
                declared = parse_length(f.value);
        } else if (role == Role::Connection) {
            resp_close = resp_close || has_token(f.value, "close");
            resp_keep_alive = resp_keep_alive || has_token(f.value, "keep-alive");
        } else if (util::ascii::iequals(f.name, "date")) {
            has_date = true;
        }
    }

    auto* bytes = std::get_if<Bytes>(&resp.body);
    auto* stream = std::get_if<std::shared_ptr<StreamBody>>(&resp.body);
    if (stream && !*stream) stream = nullptr;
    std::optional<std::uint64_t> known_size;
    if (bytes) known_size = bytes->size();
    else if (!stream) known_size = 0;

    enum class Framing { None, Length, Chunked, UntilClose } framing = Framing::None;
    std::optional<std::uint64_t> length_field;  // the content-length we write
    std::uint64_t length = 0;
    if (no_body) {
        if (status == 304 || head_req) length_field = declared;
        if (head_req && !length_field && !informational && status != 204 && status != 304)
            length_field = known_size;
    } else if (declared || known_size) {
        framing = Framing::Length;
        length = declared ? *declared : *known_size;
        length_field = length;
    } else {
        framing = http10 ? Framing::UntilClose : Framing::Chunked;
    }

    // Keep-alive: never with request body bytes still unread.
    bool body_complete = body_failed ? false : (body_reading ? false : finish_body_from_buffer());
    bool keep = opts.keep_alive && parser->request_keep_alive() && !graceful && !resp_close &&
                body_complete && !informational && framing != Framing::UntilClose;

    // The head, sized first and then written in place.
    auto written = [&](std::size_t i) {
        const Role role = i < kKnownRoles ? roles[i] : role_of(resp.fields[i]);
        if (role == Role::Invalid || role == Role::Framing) return false;
        return role != Role::Connection || keep || status == 101;
    };
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    const bool known_reason = reason != "<unknown-status>";
    const std::string_view date = has_date ? std::string_view() : cached_http_date();
    // Status line, our own fields (connection, date, content-length, transfer-encoding)
    // and the final CRLF fit in this with room to spare.
    std::size_t room = 192 + date.size() + (known_reason ? reason.size() : 0);
    for (std::size_t i = 0; i < resp.fields.size(); ++i)
        if (written(i)) room += resp.fields[i].name.size() + resp.fields[i].value.size() + 4;
    wbuf.resize(room);
    char* p = wbuf.data();
    auto put = [&p](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    auto put_number = [&p](std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
    put("HTTP/1.1 ");
    put_number(status);
    *p++ = ' ';
    if (known_reason) put({reason.data(), reason.size()});
    put("\r\n");
    for (std::size_t i = 0; i < resp.fields.size(); ++i) {
        if (!written(i)) continue;
        const auto& f = resp.fields[i];
        for (const char c : f.name) *p++ = util::ascii::to_lower(c);
        put(": ");
        put(f.value);
        put("\r\n");
    }
    if (!keep && status != 101)
        put("connection: close\r\n");
    else if (keep && http10 && !resp_keep_alive)
        put("connection: keep-alive\r\n");
    if (!has_date) {
        put("date: ");
        put(date);
        put("\r\n");
    }
    if (length_field) {
        put("content-length: ");
        put_number(*length_field);
        put("\r\n");
    }
    if (framing == Framing::Chunked) put("transfer-encoding: chunked\r\n");
    put("\r\n");
    wbuf.resize(static_cast<std::size_t>(p - wbuf.data()));

    auto io_error = [&](const error_code& ec) {
        abort();
        return EngineError{EngineErrorKind::Io, 0, io_text(ec)};
    };
    auto body_error = [&](std::string detail) {
        abort();
        return EngineError{EngineErrorKind::ResponseBody, 0, std::move(detail)};
    };

    if (framing == Framing::None || (framing == Framing::Length && length == 0) || bytes) {
        // Head and an in-memory body in one gather write.
        std::array<asio::const_buffer, 2> bufs{asio::buffer(wbuf), asio::const_buffer{}};
        std::uint64_t sent = 0;
        if (bytes && framing == Framing::Length) {
            sent = std::min<std::uint64_t>(bytes->size(), length);
            bufs[1] = asio::buffer(bytes->data(), static_cast<std::size_t>(sent));
        }
        if (auto ec = co_await write_all(bufs)) co_return err(io_error(ec));
        if (framing == Framing::Length && sent < length)
            co_return err(body_error(fmt::format(
                "body ended after {} of {} announced bytes", sent, length)));
        co_return keep;
    }

    if (!stream) {
        // An empty body with a content-length above zero.
        std::array<asio::const_buffer, 1> bufs{asio::buffer(wbuf)};
        if (auto ec = co_await write_all(bufs)) co_return err(io_error(ec));
        co_return err(body_error(fmt::format("body ended after 0 of {} announced bytes", length)));
    }

    // A streamed body: the head goes out with its first chunk, and every chunk the
    // body has at hand goes out together with the one awaited.
    StreamBody& source = **stream;
    std::uint64_t sent = 0;
    bool head_pending = true;
    auto& frames = gather_frames;
    auto& bufs = gather_bufs;
    std::uint64_t turn_start = 0;
    for (;;) {
        if (framing == Framing::Length && sent >= length) break;
        if (sent - turn_start >= kTurnBytes) {
            turn_start = sent;
            co_await asio::post(strand, asio::use_awaitable);
        }
        std::optional<Bytes> chunk;
        std::string failure;
        try {
            auto next = source.next_chunk();
            auto r = co_await std::move(next);
            if (r) chunk = std::move(*r);
            else failure = r.error().to_string();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) co_return err(body_error(std::move(failure)));
        if (!chunk) {
            if (framing == Framing::Length)
                co_return err(body_error(fmt::format(
                    "body ended after {} of {} announced bytes", sent, length)));
            break;
        }
        if (chunk->empty()) continue;

        // This chunk, then those ready behind it, each cut to what is still announced.
        std::size_t nf = 0;
        std::uint64_t batch = 0;
        auto add = [&](Bytes&& b) {
            std::size_t take = b.size();
            if (framing == Framing::Length)
                take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(take, length - sent - batch));
            frames[nf] = b.slice(0, take);
            ++nf;
            batch += take;
        };
        add(std::move(*chunk));
        const std::size_t max_frames = framing == Framing::Chunked ? kMaxGatherChunked : kMaxGather;
        while (nf < max_frames && batch < kGatherBytes &&
               (framing != Framing::Length || sent + batch < length)) {
            auto more = source.next_ready();
            if (!more) break;
            if (!more->empty()) add(std::move(*more));
        }

        std::size_t nb = 0;
        if (head_pending) bufs[nb++] = asio::buffer(wbuf);
        for (std::size_t i = 0; i < nf; ++i) {
            if (framing == Framing::Chunked) {
                auto [p, ec] = std::to_chars(chunk_lines[i].data(),
                                             chunk_lines[i].data() + 16, frames[i].size(), 16);
                (void)ec;
                *p++ = '\r';
                *p++ = '\n';
                bufs[nb++] = asio::buffer(chunk_lines[i].data(),
                                          static_cast<std::size_t>(p - chunk_lines[i].data()));
            }
            bufs[nb++] = asio::buffer(frames[i].data(), frames[i].size());
            if (framing == Framing::Chunked) bufs[nb++] = asio::buffer("\r\n", 2);
        }
        auto ec = co_await write_all(std::span<asio::const_buffer>(bufs.data(), nb));
        for (std::size_t i = 0; i < nf; ++i) frames[i] = Bytes();
        if (ec) co_return err(io_error(ec));
        head_pending = false;
        sent += batch;
    }
    {
        std::array<asio::const_buffer, 2> tail{};
        std::size_t nb = 0;
        if (head_pending) tail[nb++] = asio::buffer(wbuf);
        if (framing == Framing::Chunked) tail[nb++] = asio::buffer("0\r\n\r\n", 5);
        if (auto ec = co_await write_all(std::span<asio::const_buffer>(tail.data(), nb)))
            co_return err(io_error(ec));
    }
    co_return keep;
}

Task<Result<void, EngineError>> ServerConnection::State::serve_loop() {
    for (;;) {
        auto got = co_await read_head();
        if (!got) co_return err(std::move(got.error()));
        if (!*got) co_return Result<void, EngineError>{};

        // Hand the request to the callback with a body bound to this exchange.
        ++seq;
        if (!body || body.use_count() > 1) body = std::make_shared<EngineBody>(weak_from_this());
        body->reset(seq);
        body_open = true;
        body_failed = false;
        continue_sent = false;

        Response resp;
        std::string failure;
        try {
            auto task = handler(head, std::static_pointer_cast<IncomingBody>(body));
            resp = co_await std::move(task);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        body_open = false;
        if (!failure.empty()) {
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                abort();
                co_return err(EngineError{EngineErrorKind::Aborted, 0, {}});
            }
            Response r500;
            r500.status = 500;
            r500.fields.push_back({"content-type", "text/plain; charset=utf-8"});
            r500.fields.push_back({"connection", "close"});
            r500.body = Bytes::copy_from(std::string_view("500 Internal Server Error\n"));
            auto w = co_await write_response(std::move(r500));
            if (w) co_await close(true);
            co_return err(EngineError{EngineErrorKind::Handler, 0, std::move(failure)});
        }

        bool body_was_complete = parser->is_done();
        auto written = co_await write_response(std::move(resp));
        if (!written) co_return err(std::move(written.error()));
        if (!*written) {
            bool early = !body_was_complete || !parser->is_done() || !rbuf.empty();
            if (body_reading) {
                abort();  // a reader still waits on the socket: nothing more to read
            } else {
                co_await close(early);
            }
            co_return Result<void, EngineError>{};
        }
    }
}

Task<Result<void, EngineError>> ServerConnection::State::run(std::shared_ptr<State> self) {
    try {
        error_code ignored;
        self->socket.set_option(tcp::no_delay(true), ignored);
        // Writes try the socket directly first (write_all); waits stay asynchronous.
        self->socket.non_blocking(true, ignored);
        auto result = co_await self->serve_loop();
        self->stop_timer();
        co_return result;
    } catch (...) {
    }
    self->abort();
    co_return err(EngineError{EngineErrorKind::Aborted, 0, {}});
}

// ---------------------------------------------------------------------------------

ServerConnection::ServerConnection(tcp::socket socket, RequestHandler handler,
                                   ServerOptions options)
    : state_(std::make_shared<State>(std::move(socket), std::move(handler), std::move(options))) {}

ServerConnection::~ServerConnection() = default;
ServerConnection::ServerConnection(ServerConnection&&) noexcept = default;
ServerConnection& ServerConnection::operator=(ServerConnection&&) noexcept = default;

Task<Result<void, EngineError>> ServerConnection::serve() {
    auto st = state_;
    if (!st || st->started)
        co_return err(EngineError{EngineErrorKind::Io, 0, "connection already served"});
    st->started = true;
    auto task = State::run(st);
    try {
        co_return co_await asio::co_spawn(st->strand, std::move(task), asio::use_awaitable);
    } catch (...) {
    }
    co_return err(EngineError{EngineErrorKind::Aborted, 0, {}});
}

void ServerConnection::graceful_shutdown() {
    auto st = state_;
    if (!st) return;
    asio::dispatch(st->strand, [st] { st->request_graceful(); });
}

Task<Result<void, EngineError>> serve_connection(tcp::socket socket, RequestHandler handler,
                                                 ServerOptions options) {
    ServerConnection conn(std::move(socket), std::move(handler), std::move(options));
    co_return co_await conn.serve();
}

}  // namespace corvane::engine
