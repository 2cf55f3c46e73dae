#include "engine/server_connection.hpp"

#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "engine/date_cache.hpp"
#include "engine/free_list.hpp"
#include "engine/read_buffer.hpp"
#include "engine/request_parser.hpp"
#include "engine/response_framing.hpp"
#include "engine/stream_body.hpp"
#include "http/canonical.hpp"
#include "runtime/run_on.hpp"
#include "runtime/time.hpp"
#include "util/io_error.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::engine {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace canonical = http::canonical;

namespace {

// Operations are awaited as deferred operations: the coroutine waits on the operation
// itself, with no adapter coroutine frame of Asio's held for as long as it waits (an
// idle connection's read is one such wait).
constexpr auto kUseTuple = asio::as_tuple(asio::deferred);
// A streamed body's chunks that are already at hand go out in one write, up to these.
// (Asio hands at most 64 buffers to one system call.)
constexpr std::size_t kMaxGather = 32;
constexpr std::size_t kMaxGatherChunked = 20;  // three buffers per chunk
constexpr std::uint64_t kGatherBytes = 256 * 1024;
// A response send that makes no progress for the header read timeout (the time a peer
// may take to send a head) is cut; without that timeout, for this long.
constexpr auto kSendStallFallback = std::chrono::seconds(10);
// A long body lets the other connections have their turn after each this much, so
// that one whose socket keeps taking everything does not hold the thread.
constexpr std::uint64_t kTurnBytes = 256 * 1024;

std::string io_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return IoError::from_errno(ec.value()).to_string();
    return ec.message();
}

bool is_eof(const error_code& ec) noexcept { return ec == asio::error::eof; }
bool would_block(const error_code& ec) noexcept {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

ParserLimits limits_of(const ServerOptions& o) noexcept {
    return ParserLimits{o.max_request_line_bytes, o.max_header_bytes, o.max_header_count,
                        o.max_body_bytes};
}

// sendfile(2) takes no MSG_NOSIGNAL: a thread that sends files keeps SIGPIPE blocked,
// so that a peer gone in the middle of a file costs the connection, not the process.
void block_sigpipe() noexcept {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    blocked = ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// After an EPIPE of sendfile: the signal it raised is dropped, not left pending.
void drop_sigpipe() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec now{0, 0};
    while (::sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
    }
}

// The detail of a failure that came without a text of its own.
std::string describe(std::string text) {
    if (text.empty()) return "failure without a description";
    return text;
}

Response plain_text_answer(std::uint16_t status) {
    Response r;
    r.status = status;
    r.fields.push_back({"content-type", std::string(canonical::kErrorContentType)});
    r.body = canonical::error_body(status);
    return r;
}

// A context that only one thread runs (concurrency hint 1, as every worker of the
// runtime) already runs a connection's handlers one at a time.
bool run_by_one_thread(asio::io_context& ctx) {
    return asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint() == 1;
}

// The connection's executor: the context's own where one thread runs it, else a
// strand. Over the io_context's own executor type when the socket has one: every
// completion then passes one layer of type erasure less (and, without a strand, no
// lock and no reference count).
asio::any_io_executor make_connection_strand(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) {
        if (run_by_one_thread(io->context())) return *io;
        return asio::make_strand(*io);
    }
    return asio::make_strand(ex);
}

bool strand_running(const asio::any_io_executor& s) noexcept {
    if (const auto* io = s.target<asio::io_context::executor_type>())
        return io->running_in_this_thread();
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
        case EngineErrorKind::SendTimeout:
            return fmt::format("response send made no progress for {}", detail);
        case EngineErrorKind::Aborted: return "connection aborted";
    }
    return "connection error";
}

class EngineBody;

namespace {

// What writing one response needs: its head's bytes, and one gathered write of a
// streamed body (its chunks, their chunk-size lines of 16 hex digits and CRLF at most,
// and the buffers). About 3.5 KiB, so a connection takes it from the thread's free list
// for the response and gives it back after: an idle connection holds none of it.
struct ResponseScratch {
    std::string wbuf;
    std::array<Bytes, kMaxGather> gather_frames;
    std::array<std::array<char, 18>, kMaxGather> chunk_lines;
    std::array<asio::const_buffer, 2 + 3 * kMaxGather> gather_bufs;
};

using ScratchList = ThreadFreeList<std::unique_ptr<ResponseScratch>, 64>;

// The request parser and the head it fills (about 400 bytes with the head's fields), in
// storage from the thread's free list from the first byte of a request to the start of
// the next, so an idle connection waiting for a head holds neither. The parser is used
// like std::optional<RequestParser>.
class ParserSlot {
public:
    ParserSlot() = default;
    ParserSlot(const ParserSlot&) = delete;
    ParserSlot& operator=(const ParserSlot&) = delete;
    ~ParserSlot() { reset(); }

    // A fresh parser; the head is reset by the parser once a request line arrives.
    void emplace(const ParserLimits& limits) {
        reset();
        box_ = Boxes::take();
        if (!box_) box_ = std::make_unique<Box>();
        box_->parser.emplace(box_->head, limits);
    }
    void reset() noexcept {
        if (!box_) return;
        box_->parser.reset();
        Boxes::give(std::move(box_));
    }
    explicit operator bool() const noexcept { return box_ != nullptr; }
    RequestParser* operator->() const noexcept { return &*box_->parser; }
    RequestHead& head() const noexcept { return box_->head; }

private:
    struct Box {
        RequestHead head;
        std::optional<RequestParser> parser;
    };
    using Boxes = ThreadFreeList<std::unique_ptr<Box>, 64>;
    std::unique_ptr<Box> box_;
};

}  // namespace

struct ServerConnection::State : std::enable_shared_from_this<ServerConnection::State> {
    State(tcp::socket s, RequestHandler h, ServerOptions o)
        : socket(std::move(s)),
          strand(make_connection_strand(socket.get_executor())),
          handler(std::move(h)),
          header_read_timeout(o.header_read_timeout),
          linger_timeout(o.linger_timeout),
          limits(limits_of(o)),
          rbuf(std::max(o.max_request_line_bytes + 2, o.max_header_bytes) +
               2 * ReadBuffer::kMinRoom),
          timer(strand),
          keep_alive(o.keep_alive) {}

    tcp::socket socket;
    asio::any_io_executor strand;  // a strand, or a context one thread runs
    RequestHandler handler;
    // Of the options, what is still needed once the parser limits and the read
    // buffer's cap are taken from them.
    std::optional<Clock::duration> header_read_timeout;
    Clock::duration linger_timeout;
    ParserLimits limits;
    ReadBuffer rbuf;
    // Where the first bytes of a head land while the connection is idle (see read_head).
    // Small: it is held for as long as the connection idles. The heads of common
    // clients fit; of a longer one the rest is read at once into the read buffer.
    std::array<char, 256> idle_in;
    // The outcome of that read while run() hands it to read_head().
    struct IdleRead {
        bool done = false;
        error_code ec;
        std::size_t n = 0;
    } idle_read;
    ParserSlot parser;  // from a request's first byte to the next request's start
    // Held only while a response is written (see ResponseScratch).
    std::unique_ptr<ResponseScratch> writing;
    // One timer for the head and linger deadlines. Arming only moves `deadline`; the
    // wait in flight (if any) is kept when it ends no later, and on waking re-checks
    // the deadline, so a keep-alive exchange costs no timer queue work.
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t timer_gen = 0;
    bool timer_waiting = false;
    bool timed_out = false;
    // The caller's alarm (see ServerConnection::set_alarm), on the same timer.
    Clock::time_point alarm_at = Clock::time_point::max();
    std::function<void()> alarm;
    // While a send waits for room: the deadline moves on as long as the peer takes
    // bytes (the socket's queue of unacknowledged bytes shrinks).
    bool sending = false;
    int send_queue = 0;

    bool keep_alive;
    bool started = false;
    // The run's cancellation: the caller's cancellation of serve() and abort() both go
    // through it (see serve()).
    asio::cancellation_signal cut;
    bool serving = false;
    bool graceful = false;
    bool head_wait = false;  // between exchanges: waiting for the next request head
    bool peer_eof = false;

    // The body of the request in progress (the exchange holds it).
    std::uint64_t seq = 0;
    bool body_open = false;
    bool body_reading = false;
    bool body_failed = false;
    bool body_touched = false;  // the callback asked for the body
    bool continue_sent = false;

    void arm_timer(Clock::duration d);
    void disarm_timer();  // lazy: the deadline goes, a wait in flight stays
    void stop_timer();    // cancels the wait too, releasing what it holds
    void wake_by(Clock::time_point at);  // the timer wakes no later than `at`
    void start_wait(Clock::time_point at);
    void on_timer();
    Clock::duration send_stall_bound() const noexcept;
    int queued_bytes() const noexcept;
    void request_graceful();
    void abort() noexcept;

    static Task<Result<void, EngineError>> run(std::shared_ptr<State> self);
    // The next request: its head, then its exchange (true: the connection stays open).
    Task<Result<bool, EngineError>> next_request();
    // serve(): run() on the connection's strand, cut by the caller's cancellation or by
    // abort().
    static Task<Result<void, EngineError>> spawned(std::shared_ptr<State> self);
    // One request whose head has arrived, to its answer: true when the connection
    // stays open for the next. Its frame exists only while the request is in progress.
    Task<Result<bool, EngineError>> exchange();

    // Reading.
    void begin_head();  // a fresh parser to come, the head deadline armed
    Task<Result<bool, EngineError>> read_head();  // false: closed (cleanly or refused)
    Task<EngineError> refuse_head();
    Task<BodyItem> read_body(EngineBody& b);
    static Task<BodyItem> read_body_owned(std::shared_ptr<State> self,
                                          std::shared_ptr<EngineBody> b);
    bool finish_body_from_buffer();

    // Writing: write_response decides whether the connection may be reused, send
    // frames the response and writes its head and body. Every byte goes out through
    // write_all.
    Task<Result<bool, EngineError>> write_response(Response resp);  // true: keep alive
    Task<Result<bool, EngineError>> send(Response resp, bool reusable);
    Task<Result<void, EngineError>> send_in_memory(const Bytes* body, const FramingPlan& plan);
    Task<Result<void, EngineError>> send_stream(StreamBody& source, const FramingPlan& plan);
    Task<error_code> write_body(bool with_head, std::size_t frames, bool chunked, bool last);
    struct FileSend {
        error_code ec;
        std::uint64_t sent = 0;    // bytes of the slice that went out
        bool ended = false;        // the file ended before the slice did
        bool unsupported = false;  // the file cannot be sent this way: nothing went out
    };
    Task<FileSend> write_file(bool with_head, FileSlice slice);
    Task<error_code> write_file_page(int fd, std::uint64_t offset, std::uint64_t length);
    Task<error_code> write_all(std::span<asio::const_buffer> bufs);
    EngineError io_failure(const error_code& ec);
    // `reset`: the peer must see the cut as an error (a body that ends with the close).
    EngineError body_failure(std::string detail, bool reset = false);

    Task<void> close(bool linger);
};

class EngineBody final : public IncomingBody, public std::enable_shared_from_this<EngineBody> {
public:
    EngineBody() = default;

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
            co_return co_await runtime::run_on(st->strand, std::move(task));
        } catch (const std::exception&) {
            finished_ = true;
        }
        co_return IncomingError{"request body read cancelled"};
    }

    // Bound to one exchange of a connection; unbound while it waits on the free list,
    // so that it keeps no connection's memory.
    void bind(std::weak_ptr<ServerConnection::State> st, std::uint64_t seq) noexcept {
        state_ = std::move(st);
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

using BodyList = ThreadFreeList<std::shared_ptr<EngineBody>, 64>;

// ---- timer, graceful close, abort ---------------------------------------------------

void ServerConnection::State::arm_timer(Clock::duration d) {
    timed_out = false;
    deadline = runtime::deadline_after(d);
    wake_by(deadline);
}

void ServerConnection::State::wake_by(Clock::time_point at) {
    if (at == Clock::time_point::max()) return;  // never fires
    if (!timer_waiting || timer.expiry() > at) start_wait(at);
}

void ServerConnection::State::start_wait(Clock::time_point at) {
    ++timer_gen;
    timer_waiting = true;
    timer.expires_at(at);  // a wait still in flight ends as superseded
    timer.async_wait([self = shared_from_this(), gen = timer_gen](const error_code& ec) {
        if (gen != self->timer_gen) return;  // superseded by a newer wait
        self->timer_waiting = false;
        if (!ec) self->on_timer();
    });
}

// Whatever is due now, then a wait for what is due next. Both deadlines may have moved
// on since the wait began.
void ServerConnection::State::on_timer() {
    const auto now = Clock::now();
    if (alarm_at <= now) {
        alarm_at = Clock::time_point::max();
        auto fn = std::move(alarm);
        alarm = nullptr;
        if (fn) fn();  // may set the next alarm
    }
    if (deadline != Clock::time_point::max() && now >= deadline) {
        bool stalled = true;
        if (sending) {
            const int queued = queued_bytes();
            if (queued < send_queue) {  // the peer took bytes: not stalled
                send_queue = queued;
                deadline = runtime::deadline_after(send_stall_bound());
                stalled = false;
            }
        }
        if (stalled) {
            deadline = Clock::time_point::max();
            timed_out = true;
            error_code ignored;
            socket.cancel(ignored);
        }
    }
    wake_by(std::min(deadline, alarm_at));
}

void ServerConnection::State::disarm_timer() { deadline = Clock::time_point::max(); }

Clock::duration ServerConnection::State::send_stall_bound() const noexcept {
    return header_read_timeout ? *header_read_timeout : Clock::duration(kSendStallFallback);
}

// Bytes written to the socket that the peer has not acknowledged yet.
int ServerConnection::State::queued_bytes() const noexcept {
    int n = 0;
    if (::ioctl(const_cast<tcp::socket&>(socket).native_handle(), SIOCOUTQ, &n) != 0) return 0;
    return n;
}

void ServerConnection::State::stop_timer() {
    deadline = Clock::time_point::max();
    alarm_at = Clock::time_point::max();
    alarm = nullptr;
    if (!timer_waiting) return;
    ++timer_gen;
    timer_waiting = false;
    timer.cancel();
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

// ---- reading ------------------------------------------------------------------------

void ServerConnection::State::begin_head() {
    parser.reset();  // taken again with the first byte of the head
    if (header_read_timeout) arm_timer(*header_read_timeout);
}

// After begin_head(); takes up the idle read run() made, if it made one.
Task<Result<bool, EngineError>> ServerConnection::State::read_head() {
    struct Disarm {
        State& s;
        ~Disarm() {
            s.head_wait = false;
            s.disarm_timer();
        }
    } disarm{*this};

    for (;;) {
        // Between exchanges a graceful close is immediate, also with part or all of
        // a next head received. (run() made both checks before its idle read.)
        if (!idle_read.done && graceful) {
            co_await close(!rbuf.empty() || (parser && parser->got_some()));
            co_return false;
        }
        if (!idle_read.done && !rbuf.empty()) {
            if (!parser) parser.emplace(limits);
            std::size_t used = 0;
            const auto step = parser->feed_head(rbuf.view(), used, rbuf.full());
            rbuf.consume(used);
            if (step == RequestParser::HeadStep::Head) co_return true;
            if (step == RequestParser::HeadStep::Refused) {
                auto refused = co_await refuse_head();
                co_return err(std::move(refused));
            }
        }
        // With nothing buffered the read lands in the small idle buffer and the read
        // buffer's storage is given back, so an idle connection holds none of it. (A
        // readiness wait instead would cost an epoll_ctl per request.)
        head_wait = true;
        const bool idle = rbuf.empty();
        if (idle) rbuf.release();
        error_code ec;
        std::size_t n = 0;
        if (idle_read.done) {
            ec = idle_read.ec;
            n = idle_read.n;
            idle_read = {};
        } else {
            const auto room = idle ? std::span<char>(idle_in) : rbuf.prepare();
            auto [rec, rn] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                             kUseTuple);
            ec = rec;
            n = rn;
        }
        head_wait = false;
        if (timed_out && !ec) ec = asio::error::operation_aborted;
        if (ec) {
            const bool began = !rbuf.empty() || (parser && parser->got_some());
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
        if (!idle) {
            rbuf.commit(n);
            continue;
        }
        // A head that arrived whole in the idle read is parsed where it landed; only
        // what follows it (or a head still incomplete) is copied into the read buffer,
        // so a keep-alive exchange of small requests allocates no input storage.
        const std::string_view got(idle_in.data(), n);
        std::size_t used = 0;
        if (!graceful && !parser) parser.emplace(limits);
        const auto step = graceful ? RequestParser::HeadStep::NeedMore
                                   : parser->feed_head(got, used, false);
        rbuf.append(got.substr(used));
        if (step == RequestParser::HeadStep::Head) co_return true;
        if (step == RequestParser::HeadStep::Refused) {
            auto refused = co_await refuse_head();
            co_return err(std::move(refused));
        }
    }
}

// Answers the refused head and closes; the refusal is the connection's outcome.
Task<EngineError> ServerConnection::State::refuse_head() {
    disarm_timer();
    const Refusal refusal = *parser->refusal();
    EngineError error{EngineErrorKind::BadRequest, status(refusal), std::string(reason(refusal))};
    auto sent = co_await send(plain_text_answer(status(refusal)), false);
    if (sent) co_await close(true);  // else send aborted the connection
    co_return error;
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
    body_touched = true;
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
        if (parser->body_done()) {
            b.finish();
            co_return BodyEnd{};
        }
        if (!rbuf.empty()) {
            std::size_t used = 0;
            const auto step = parser->feed_body(rbuf.view(), used, rbuf.full());
            rbuf.consume(used);
            if (step == RequestParser::BodyStep::Data) co_return parser->take_data();
            if (step == RequestParser::BodyStep::Failed) co_return fail(parser->body_error());
            if (step == RequestParser::BodyStep::Done) continue;
        }
        if (parser->expects_continue() && !continue_sent) {
            continue_sent = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            std::array<asio::const_buffer, 1> bufs{asio::buffer(kContinue.data(), kContinue.size())};
            if (auto wec = co_await write_all(bufs)) co_return fail({io_text(wec)});
        }
        const auto room = rbuf.prepare();
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                       kUseTuple);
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
    while (!parser->body_done() && !body_failed && !rbuf.empty()) {
        std::size_t used = 0;
        const auto step = parser->feed_body(rbuf.view(), used);
        rbuf.consume(used);
        if (step == RequestParser::BodyStep::Data) {
            (void)parser->take_data();
            continue;
        }
        if (step == RequestParser::BodyStep::Failed) body_failed = true;
        break;
    }
    return parser->body_done();
}

// ---- closing ------------------------------------------------------------------------

// Shuts down our side; with linger, reads and drops what the peer still sends for a
// while so that the kernel does not answer it with a reset that discards our answer.
Task<void> ServerConnection::State::close(bool linger) {
    error_code ignored;
    if (linger && !peer_eof && !body_reading && socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        arm_timer(linger_timeout);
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

// ---- writing ------------------------------------------------------------------------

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
    if (ec && !would_block(ec)) co_return ec;
    while (n > 0 && first < bufs.size()) {
        const std::size_t k = std::min(n, bufs[first].size());
        bufs[first] += k;
        n -= k;
        skip_empty();
    }
    // The rest as room appears, each wait bounded: a peer that takes nothing for the
    // stall bound loses the connection (and whatever the response holds).
    struct Sending {
        State& s;
        ~Sending() {
            s.sending = false;
            s.disarm_timer();
        }
    } guard{*this};
    while (first < bufs.size()) {
        sending = true;
        send_queue = queued_bytes();
        arm_timer(send_stall_bound());
        auto [wec, wn] = co_await socket.async_write_some(bufs.subspan(first), kUseTuple);
        if (timed_out) co_return asio::error::timed_out;
        if (wec) co_return wec;
        while (wn > 0 && first < bufs.size()) {
            const std::size_t k = std::min(wn, bufs[first].size());
            bufs[first] += k;
            wn -= k;
            skip_empty();
        }
    }
    co_return error_code{};
}

EngineError ServerConnection::State::io_failure(const error_code& ec) {
    abort();
    if (ec == asio::error::timed_out)
        return EngineError{EngineErrorKind::SendTimeout, 0,
                           fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    send_stall_bound()).count())};
    return EngineError{EngineErrorKind::Io, 0, io_text(ec)};
}

EngineError ServerConnection::State::body_failure(std::string detail, bool reset) {
    if (reset) {
        // A close would read as the body's end: close with a reset instead.
        error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    abort();
    return EngineError{EngineErrorKind::ResponseBody, 0, std::move(detail)};
}

Task<Result<bool, EngineError>> ServerConnection::State::write_response(Response resp) {
    // Never reused with request body bytes still unread.
    const bool body_complete = !body_failed && !body_reading && finish_body_from_buffer();
    const bool reusable = keep_alive && parser->keep_alive() && !graceful && body_complete;
    co_return co_await send(std::move(resp), reusable);
}

Task<Result<bool, EngineError>> ServerConnection::State::send(Response resp, bool reusable) {
    if (resp.status < 100 || resp.status > 999) resp = plain_text_answer(500);

    auto* bytes = std::get_if<Bytes>(&resp.body);
    auto* stream = std::get_if<std::shared_ptr<StreamBody>>(&resp.body);
    if (stream && !*stream) stream = nullptr;
    const bool line = parser && parser->line_done();  // else the head is not this request's

    ResponseShape shape;
    shape.status = resp.status;
    shape.head_request = line && parser.head().is_head();
    shape.version = line ? parser.head().version() : HttpVersion::Http11;
    shape.reusable = reusable;
    shape.repeated_length = line && parser->repeated_length();
    shape.unread_body = line && parser->declares_body() && !body_touched;
    shape.fields = resp.fields;
    shape.body = bytes ? BodyKind::InMemory : stream ? BodyKind::Stream : BodyKind::Empty;
    shape.body_size = bytes ? bytes->size() : 0;
    shape.date = cached_http_date();
    // The scratch goes back once the response is out (or given up), cleared of the
    // body's chunks so that the list pins no body memory.
    struct Scratch {
        State& s;
        explicit Scratch(State& st) : s(st) {
            s.writing = ScratchList::take();
            if (!s.writing) s.writing = std::make_unique<ResponseScratch>();
        }
        ~Scratch() {
            for (auto& f : s.writing->gather_frames) f = Bytes();
            ScratchList::give(std::move(s.writing));
        }
    } scratch{*this};
    const FramingPlan plan = frame_response(shape, writing->wbuf);

    if (plan.framing == BodyFraming::None || !stream) {
        auto r = co_await send_in_memory(plan.framing == BodyFraming::None ? nullptr : bytes, plan);
        if (!r) co_return err(std::move(r.error()));
    } else {
        auto r = co_await send_stream(**stream, plan);
        if (!r) co_return err(std::move(r.error()));
    }
    co_return plan.keep_alive;
}

// The head and an in-memory body (or none) in one gathered write.
Task<Result<void, EngineError>> ServerConnection::State::send_in_memory(const Bytes* body,
                                                                        const FramingPlan& plan) {
    std::uint64_t sent = 0;
    std::size_t nf = 0;
    if (body && plan.framing == BodyFraming::Length) {
        sent = std::min<std::uint64_t>(body->size(), plan.length);
        if (sent > 0) writing->gather_frames[nf++] = body->slice(0, static_cast<std::size_t>(sent));
    }
    if (auto ec = co_await write_body(true, nf, false, false)) co_return err(io_failure(ec));
    if (plan.framing == BodyFraming::Length && sent < plan.length)
        co_return err(body_failure(
            fmt::format("body ended after {} of {} announced bytes", sent, plan.length)));
    co_return Result<void, EngineError>{};
}

// A streamed body: the head goes out with its first chunk, and every chunk the body
// has at hand goes out together with the one awaited.
Task<Result<void, EngineError>> ServerConnection::State::send_stream(StreamBody& source,
                                                                     const FramingPlan& plan) {
    const bool chunked = plan.framing == BodyFraming::Chunked;
    const bool counted = plan.framing == BodyFraming::Length;
    const std::uint64_t length = plan.length;
    std::uint64_t sent = 0;
    bool head_pending = true;
    auto& frames = writing->gather_frames;
    std::uint64_t turn_start = 0;
    bool slices = counted;  // until a file turns out not to take sendfile
    for (;;) {
        if (counted && sent >= length) break;
        if (sent - turn_start >= kTurnBytes) {
            turn_start = sent;
            co_await asio::post(strand, asio::deferred);
        }
        // Cached file bytes go out straight from the file.
        if (slices) {
            const std::uint64_t room = std::min(length - sent, kTurnBytes - (sent - turn_start));
            if (auto slice = source.cached_slice(room)) {
                slice->length = std::min(slice->length, room);
                const FileSend out = co_await write_file(head_pending, *slice);
                source.slice_sent(out.sent);
                sent += out.sent;
                if (out.ec) co_return err(io_failure(out.ec));
                if (out.ended)
                    co_return err(body_failure(
                        fmt::format("body ended after {} of {} announced bytes", sent, length)));
                head_pending = false;
                if (out.unsupported) slices = false;
                continue;
            }
        }
        // A failure is a failure whatever its text says (an empty one included): the
        // answer is cut, never ended as if complete.
        std::optional<Bytes> chunk;
        std::optional<std::string> failure;
        try {
            auto next = source.next_chunk();
            auto r = co_await std::move(next);
            if (r) chunk = std::move(*r);
            else failure = r.error().to_string();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure)
            co_return err(body_failure(describe(std::move(*failure)),
                                       plan.framing == BodyFraming::UntilClose));
        if (!chunk) {
            if (counted)
                co_return err(body_failure(
                    fmt::format("body ended after {} of {} announced bytes", sent, length)));
            break;
        }
        if (chunk->empty()) continue;

        // This chunk, then those ready behind it, each cut to what is still announced.
        std::size_t nf = 0;
        std::uint64_t batch = 0;
        auto add = [&](Bytes&& b) {
            std::size_t take = b.size();
            if (counted)
                take = static_cast<std::size_t>(std::min<std::uint64_t>(take, length - sent - batch));
            frames[nf] = b.slice(0, take);
            ++nf;
            batch += take;
        };
        add(std::move(*chunk));
        const std::size_t max_frames = chunked ? kMaxGatherChunked : kMaxGather;
        while (nf < max_frames && batch < kGatherBytes && (!counted || sent + batch < length)) {
            auto more = source.next_ready();
            if (!more) break;
            if (!more->empty()) add(std::move(*more));
        }

        if (auto ec = co_await write_body(head_pending, nf, chunked, false))
            co_return err(io_failure(ec));
        head_pending = false;
        sent += batch;
    }
    if (auto ec = co_await write_body(head_pending, 0, chunked, true)) co_return err(io_failure(ec));
    co_return Result<void, EngineError>{};
}

// Every body byte in memory goes out here: the first `frames` of gather_frames, with
// the head while it is still pending, the chunk framing when chunked, and with `last`
// the end of a chunked body. File slices go out through write_file instead.
Task<error_code> ServerConnection::State::write_body(bool with_head, std::size_t frames,
                                                     bool chunked, bool last) {
    auto& bufs = writing->gather_bufs;
    std::size_t nb = 0;
    if (with_head) bufs[nb++] = asio::buffer(writing->wbuf);
    for (std::size_t i = 0; i < frames; ++i) {
        const Bytes& frame = writing->gather_frames[i];
        if (chunked) {
            auto& line = writing->chunk_lines[i];
            char* p = std::to_chars(line.data(), line.data() + 16, frame.size(), 16).ptr;
            *p++ = '\r';
            *p++ = '\n';
            bufs[nb++] = asio::buffer(line.data(), static_cast<std::size_t>(p - line.data()));
        }
        bufs[nb++] = asio::buffer(frame.data(), frame.size());
        if (chunked) bufs[nb++] = asio::buffer("\r\n", 2);
    }
    if (last && chunked) bufs[nb++] = asio::buffer("0\r\n\r\n", 5);
    auto ec = co_await write_all(std::span<asio::const_buffer>(bufs.data(), nb));
    for (std::size_t i = 0; i < frames; ++i) writing->gather_frames[i] = Bytes();
    co_return ec;
}

// A file slice with sendfile(2), after the head while it is still pending. The head
// waits for the file's first bytes (MSG_MORE) so that both leave in one segment.
Task<ServerConnection::State::FileSend> ServerConnection::State::write_file(bool with_head,
                                                                            FileSlice slice) {
    FileSend out;
    const std::string& wbuf = writing->wbuf;
    const int sock = socket.native_handle();
    auto failed = [](int e) { return error_code(e, asio::error::get_system_category()); };
    if (with_head) {
        ssize_t n;
        do {
            n = ::send(sock, wbuf.data(), wbuf.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            out.ec = failed(errno);
            co_return out;
        }
        const auto done = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        if (done < wbuf.size()) {
            std::array<asio::const_buffer, 1> rest{
                asio::buffer(wbuf.data() + done, wbuf.size() - done)};
            if ((out.ec = co_await write_all(rest))) co_return out;
        }
    }
    block_sigpipe();
    auto at = static_cast<off_t>(slice.offset);
    while (out.sent < slice.length) {
        const ssize_t n = ::sendfile(sock, slice.fd, &at, slice.length - out.sent);
        if (n > 0) {
            out.sent += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            out.ended = true;  // the file is shorter now than when it was planned
            co_return out;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const std::uint64_t page = std::min<std::uint64_t>(slice.length - out.sent, 4096);
            out.ec = co_await write_file_page(slice.fd, slice.offset + out.sent, page);
            if (out.ec == asio::error::eof) {
                out.ec = {};
                out.ended = true;
            }
            if (out.ec || out.ended) co_return out;
            out.sent += page;
            at = static_cast<off_t>(slice.offset + out.sent);
            continue;
        }
        if (out.sent == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            out.unsupported = true;
            co_return out;
        }
        const int e = errno;
        if (e == EPIPE) drop_sigpipe();
        out.ec = failed(e);
        co_return out;
    }
    co_return out;
}

// The socket is full: the next page goes out as a copy through an asynchronous write,
// bounded by the stall bound like every send (eof: the file ended first). Asio
// registers that write under the descriptor's lock, so readiness that another thread
// of the context reports meanwhile is not lost, as it can be for a bare readiness wait
// after our own sendfile.
Task<error_code> ServerConnection::State::write_file_page(int fd, std::uint64_t offset,
                                                          std::uint64_t length) {
    std::array<char, 4096> page;
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, page.data() + got, length - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) co_return error_code(errno, asio::error::get_system_category());
        if (n == 0) co_return error_code(asio::error::eof);
        got += static_cast<std::size_t>(n);
    }
    std::array<asio::const_buffer, 1> bufs{asio::buffer(page.data(), got)};
    co_return co_await write_all(bufs);
}

// ---- the exchange loop --------------------------------------------------------------

Task<Result<bool, EngineError>> ServerConnection::State::exchange() {
    // Hand the request to the callback with a body bound to this exchange.
    ++seq;
    // The body object comes from the thread's free list and goes back once nothing else
    // holds it, so an idle connection holds none.
    struct BodyHold {
        std::shared_ptr<EngineBody> b;
        ~BodyHold() {
            if (b.use_count() != 1) return;
            b->bind({}, 0);
            BodyList::give(std::move(b));
        }
    } hold{BodyList::take()};
    if (!hold.b) hold.b = std::make_shared<EngineBody>();
    const std::shared_ptr<EngineBody>& body = hold.b;
    body->bind(weak_from_this(), seq);
    body_open = true;
    body_failed = false;
    body_touched = false;
    continue_sent = false;

    // The callback's outcome: a response, or a failure (whatever its text).
    Response resp;
    std::optional<std::string> failure;
    try {
        auto task = handler(parser.head(), std::static_pointer_cast<IncomingBody>(body));
        resp = co_await std::move(task);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    body_open = false;
    if (failure) {
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            abort();
            co_return err(EngineError{EngineErrorKind::Aborted, 0, {}});
        }
        Response r500 = plain_text_answer(500);
        r500.fields.push_back({"connection", "close"});
        auto w = co_await write_response(std::move(r500));
        if (w) co_await close(true);
        co_return err(EngineError{EngineErrorKind::Handler, 0, describe(std::move(*failure))});
    }

    const bool body_was_complete = parser->body_done();
    auto written = co_await write_response(std::move(resp));
    if (!written) co_return err(std::move(written.error()));
    if (!*written) {
        const bool early = !body_was_complete || !parser->body_done() || !rbuf.empty();
        if (body_reading) {
            abort();  // a reader still waits on the socket: nothing more to read
        } else {
            co_await close(early);
        }
        co_return false;
    }
    // The peer sends nothing before it has read the answer: a read right now would
    // mostly find nothing, a system call for an EAGAIN. The other connections of
    // this thread have their turn first, and the next head is often there by then.
    if (rbuf.empty()) co_await asio::post(strand, asio::deferred);
    co_return true;
}

Task<Result<bool, EngineError>> ServerConnection::State::next_request() {
    auto got = co_await read_head();
    if (!got || !*got) co_return got;
    co_return co_await exchange();
}

Task<Result<void, EngineError>> ServerConnection::State::run(std::shared_ptr<State> self) {
    try {
        error_code ignored;
        self->socket.set_option(tcp::no_delay(true), ignored);
        // Reads and writes try the socket directly first; waits stay asynchronous.
        self->socket.non_blocking(true, ignored);
        // The loop lives here, in the one frame that lasts as long as the connection:
        // between requests it holds little more than the wait for the next head (each
        // request's own state lives in the frames of next_request()).
        for (;;) {
            self->begin_head();
            if (!self->graceful && self->rbuf.empty()) {
                // An idle connection waits for the next head's first bytes here, so it
                // holds no frame of read_head()'s meanwhile (see read_head for the rest).
                self->head_wait = true;
                self->rbuf.release();
                auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(self->idle_in),
                                                                     kUseTuple);
                self->idle_read = {true, ec, n};
            }
            auto more = co_await self->next_request();
            if (more && *more) continue;
            self->stop_timer();
            if (!more) co_return err(std::move(more.error()));
            co_return Result<void, EngineError>{};
        }
    } catch (...) {
    }
    self->abort();
    co_return err(EngineError{EngineErrorKind::Aborted, 0, {}});
}

// ---------------------------------------------------------------------------------

ServerConnection::ServerConnection(tcp::socket socket, RequestHandler handler,
                                   ServerOptions options)
    : state_(std::make_shared<State>(std::move(socket), std::move(handler), std::move(options))) {}

ServerConnection::~ServerConnection() {
    // An alarm never outlives the connection it was set on (nor what it refers to).
    if (state_ && strand_running(state_->strand)) {
        state_->alarm_at = Clock::time_point::max();
        state_->alarm = nullptr;
    }
}
ServerConnection::ServerConnection(ServerConnection&&) noexcept = default;
ServerConnection& ServerConnection::operator=(ServerConnection&&) noexcept = default;

Task<Result<void, EngineError>> ServerConnection::serve() { return State::spawned(state_); }

Task<Result<void, EngineError>> ServerConnection::serve_in_caller() {
    // Elsewhere the engine's own handlers (its timer, a graceful close) could run beside
    // the caller's.
    if (!state_ || state_->started || !strand_running(state_->strand)) return serve();
    state_->started = true;
    return State::run(state_);
}

Task<Result<void, EngineError>> ServerConnection::State::spawned(std::shared_ptr<State> st) {
    if (!st || st->started)
        co_return err(EngineError{EngineErrorKind::Io, 0, "connection already served"});
    st->started = true;
    auto task = State::run(st);
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    struct Serving {
        State& s;
        ~Serving() { s.serving = false; }
    } serving{*st};
    runtime::CancellationForward forward(
        cs.slot(), [s = st.get()](asio::cancellation_type type) { s->cut.emit(type); });
    st->serving = true;
    try {
        co_return co_await asio::co_spawn(
            st->strand, std::move(task), asio::bind_cancellation_slot(st->cut.slot(), asio::use_awaitable));
    } catch (...) {
    }
    co_return err(EngineError{EngineErrorKind::Aborted, 0, {}});
}

void ServerConnection::abort() {
    if (state_ && state_->serving) state_->cut.emit(asio::cancellation_type::terminal);
}

bool ServerConnection::graceful_requested() const noexcept { return state_ && state_->graceful; }

void ServerConnection::set_alarm(Clock::time_point at, std::function<void()> fn) {
    auto st = state_;
    if (!st) return;
    asio::dispatch(st->strand, [st, at, fn = std::move(fn)]() mutable {
        if (st->started && !st->socket.is_open()) return;  // ended
        st->alarm_at = at;
        st->alarm = std::move(fn);
        st->wake_by(at);
    });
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
