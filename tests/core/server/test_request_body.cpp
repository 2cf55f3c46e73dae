/*
 * Tests a request body that is read either whole with read_all or piece by piece with next_chunk,
 * and the messages of its error type. Stream cases feed it a scripted FakeStream, while a
 * StreamProbe shared with the test records how often the stream was asked for an item and whether
 * it was destroyed. The helpers run one coroutine at a time on a private io_context, so the tests
 * read as plain synchronous code. Where a body is moved into a read, the test takes its shared
 * consumed flag beforehand and checks the outcome through that.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/incoming_body.hpp"
#include "server/service_request_body.hpp"
#include "http/request_body_error.hpp"
#include "runtime/asio.hpp"

namespace corvane::server {
namespace {

using http::RequestBodyError;

using namespace std::chrono_literals;
using E = RequestBodyError;
using AllResult = Result<Bytes, RequestBodyError>;
using ChunkResult = Result<std::optional<Bytes>, RequestBodyError>;

// --- the twelve messages ------------------------------------------------------

struct MessageCase {
    RequestBodyError error;
    int code;
    const char* text;
};

// PrematureEof appears twice because its wording depends on whether an expected length is known,
// while its code stays 4. The last row uses UINT64_MAX, which a narrowed or signed counter would
// print differently.
TEST(RequestBodyError, MessagesAndCodes) {
    const MessageCase cases[] = {
        {E::RejectedByPolicy{}, 0, "request body rejected by policy"},
        {E::DeclaredTooLarge{100, 10}, 1, "declared content-length 100 exceeds limit 10"},
        {E::LimitExceeded{11, 9}, 2, "body exceeded limit: received 11 bytes, limit is 9"},
        {E::Timeout{}, 3, "body read timed out"},
        {E::PrematureEof{4, 10}, 4, "premature EOF: received 4 of 10 expected bytes"},
        {E::PrematureEof{4, std::nullopt}, 4, "premature EOF after 4 bytes"},
        {E::LengthMismatch{10, 12}, 5, "body length mismatch: declared 10, actual 12"},
        {E::InvalidChunkFraming{"bad size"}, 6, "invalid chunk framing: bad size"},
        {E::Cancelled{}, 7, "body consumption cancelled"},
        {E::ClientDisconnected{}, 8, "client disconnected"},
        {E::AlreadyConsumed{}, 9, "body already consumed"},
        {E::MixedMode{}, 10,
         "mixed consumption mode: cannot switch between read_all and streaming"},
        {E::Transport{"connection reset"}, 11, "transport error: connection reset"},
        {E::LimitExceeded{UINT64_MAX, UINT64_MAX - 1}, 2,
         "body exceeded limit: received 18446744073709551615 bytes, limit is "
         "18446744073709551614"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.code(), c.code) << c.text;
    }
}

// --- a fake engine stream -----------------------------------------------------

struct StreamProbe {
    // Also counts the call that ends the stream or hangs, so one chunk followed by a hang makes 2.
    int next_calls = 0;
    // Set by the destructor of FakeStream. It can still be read afterwards because the test holds
    // its own shared_ptr to the probe.
    bool destroyed = false;
};

// Gives its items in order; then the end, or (when `hang_when_empty`) waits until
// the awaiting coroutine is cancelled.
class FakeStream final : public engine::IncomingBody {
public:
    // Needs a non-null probe, since next() and the destructor write to it unchecked; stream_body
    // makes one when the caller passes none.
    FakeStream(std::vector<engine::BodyItem> items, std::shared_ptr<StreamProbe> probe,
               bool hang_when_empty)
        : items_(items.begin(), items.end()), probe_(std::move(probe)), hang_(hang_when_empty) {}
    ~FakeStream() override { probe_->destroyed = true; }

    // An item may be data or an IncomingError, so a failure is scripted like a chunk. Once the
    // items run out, a stream that does not hang gives BodyEnd on each further call.
    Task<engine::BodyItem> next() override {
        // Counted before any wait, so a call that is cancelled while hanging still shows in the
        // probe.
        ++probe_->next_calls;
        if (!items_.empty()) {
            // Moved out first, because pop_front destroys the element.
            engine::BodyItem item = std::move(items_.front());
            items_.pop_front();
            co_return item;
        }
        if (hang_) {
            // A timer set to the largest time point does not expire in practice, so the wait ends
            // by cancellation. use_awaitable turns that into an exception, which leaves this
            // coroutine before BodyEnd is returned.
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        co_return engine::BodyEnd{};
    }

private:
    std::deque<engine::BodyItem> items_;
    std::shared_ptr<StreamProbe> probe_;
    bool hang_;
};

// Both helpers convert to BodyItem, so data and failures can sit in one list.
engine::BodyItem chunk(std::string_view text) { return Bytes::copy_from(text); }
engine::BodyItem failure(std::string text) { return engine::IncomingError{std::move(text)}; }

// The declared length is passed on without being compared with the items, which lets a test
// announce 10 bytes and deliver 4.
RequestBody stream_body(std::vector<engine::BodyItem> items, std::optional<std::uint64_t> declared,
                        std::uint64_t limit, std::shared_ptr<StreamProbe> probe = nullptr,
                        bool hang = false) {
    if (!probe) probe = std::make_shared<StreamProbe>();
    return RequestBody::from_incoming(
        std::make_unique<FakeStream>(std::move(items), std::move(probe), hang), declared, limit);
}

// --- driving coroutines on a local io_context ---------------------------------

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
    // If the task throws, *out stays empty and asio::detached ignores the exception, so run()
    // reports the coroutine as unfinished.
    T value = co_await std::move(task);
    out->emplace(std::move(value));
}

// Runs one task to its end on a fresh io_context, bounded so a hang fails the test.
template <class T>
std::optional<T> run(Task<T> task) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(ctx, store_into(std::move(task), &out), asio::detached);
    // Returns as soon as no work is left, so only a hanging coroutine uses up the 10 seconds. The
    // expectation below then records a failure, and the caller gets an empty optional.
    ctx.run_for(10s);
    EXPECT_TRUE(out.has_value()) << "coroutine did not finish";
    return out;
}

// Takes the body by value and moves it into the task, so it is used up even when the read fails.
AllResult read_all(RequestBody body) {
    auto out = run(RequestBody::read_all(std::move(body)));
    // run() has already recorded the failure at this point; Cancelled merely gives the caller some
    // result to return.
    if (!out) return err(E::Cancelled{});
    return std::move(*out);
}

// Takes the body by reference so that its state carries over from call to call, although each call
// runs on a new io_context.
ChunkResult next_chunk(RequestBody& body) {
    auto out = run(body.next_chunk());
    if (!out) return err(E::Cancelled{});
    return std::move(*out);
}

// Flattens the three outcomes of a chunk read into one comparable string. An empty chunk gives an
// empty string and so stays distinct from the end.
std::string text_of(const ChunkResult& r) {
    if (!r) return "error: " + r.error().message();
    if (!r->has_value()) return "<end>";
    return (*r)->to_string();
}

// --- whole-body reads -------------------------------------------------------

TEST(ReadAll, EmptyBodyIsConsumedFromTheStartAndReadsEmpty) {
    // An empty body counts as consumed before anything is read, yet a whole-body read succeeds
    // with zero bytes and does not answer AlreadyConsumed.
    auto body = RequestBody::empty();
    EXPECT_TRUE(body.is_consumed());
    EXPECT_EQ(body.limit(), UINT64_MAX);
    EXPECT_FALSE(body.declared_length().has_value());
    auto r = read_all(std::move(body));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}

// The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. The failed read
// leaves the flag false.
TEST(ReadAll, BufferedBodyUnderAndOverTheLimit) {
    auto at_limit = RequestBody::from_bytes(Bytes::copy_from("0123456789"), 10);
    // No declared length was passed in; a buffered body reports the size of its bytes.
    EXPECT_EQ(at_limit.declared_length(), std::optional<std::uint64_t>(10));
    auto flag = at_limit.consumed_flag();
    auto ok = read_all(std::move(at_limit));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->view(), "0123456789");
    EXPECT_TRUE(flag->load());

    auto over = RequestBody::from_bytes(Bytes::copy_from("0123456789"), 9);
    auto over_flag = over.consumed_flag();
    auto bad = read_all(std::move(over));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), RequestBodyError(E::LimitExceeded{10, 9}));
    EXPECT_EQ(bad.error().message(), "body exceeded limit: received 10 bytes, limit is 9");
    EXPECT_FALSE(over_flag->load());
}

struct StreamCase {
    const char* name;
    std::vector<engine::BodyItem> items;
    // Works as a minimum, not an exact size: with 10 declared, 12 bytes are accepted and 4 are a
    // premature EOF.
    std::optional<std::uint64_t> declared;
    std::uint64_t limit;
    // Either the body or the error text.
    std::optional<std::string> body;
    // Must be set when `body` is not, because the loop then dereferences it.
    std::optional<std::string> error;
};

// The reported count includes the chunk that crosses the limit: 5 and then 6 bytes against a limit
// of 8 give 11. A declared 10 with a limit of 0 still fails as LimitExceeded on the first chunk,
// not as DeclaredTooLarge.
TEST(ReadAll, StreamTable) {
    const std::vector<StreamCase> cases = {
        {"chunks gathered", {chunk("ab"), chunk("cd"), chunk("e")}, std::nullopt, 100,
         "abcde", std::nullopt},
        {"declared length met", {chunk("0123"), chunk("456789")}, 10, 10, "0123456789",
         std::nullopt},
        {"longer than declared is fine", {chunk("0123456789"), chunk("ab")}, 10, 12,
         "0123456789ab", std::nullopt},
        {"empty stream, nothing declared", {}, std::nullopt, 0, "", std::nullopt},
        {"empty chunks count nothing", {chunk(""), chunk("x"), chunk("")}, 1, 1, "x",
         std::nullopt},
        {"ends short of declared", {chunk("0123")}, 10, 100, std::nullopt,
         "premature EOF: received 4 of 10 expected bytes"},
        {"second chunk crosses the limit", {chunk("01234"), chunk("567890")}, std::nullopt, 8,
         std::nullopt, "body exceeded limit: received 11 bytes, limit is 8"},
        {"first chunk crosses the limit", {chunk("0123456789")}, 10, 0, std::nullopt,
         "body exceeded limit: received 10 bytes, limit is 0"},
        {"incoming failure", {chunk("ab"), failure("connection reset")}, std::nullopt, 100,
         std::nullopt, "transport error: connection reset"},
    };
    for (const auto& c : cases) {
        auto probe = std::make_shared<StreamProbe>();
        auto body = stream_body(c.items, c.declared, c.limit, probe);
        auto flag = body.consumed_flag();
        auto r = read_all(std::move(body));
        if (c.body) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->view(), *c.body) << c.name;
            EXPECT_TRUE(flag->load()) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), *c.error) << c.name;
            EXPECT_FALSE(flag->load()) << c.name << ": flag set only on success";
        }
        // The moved-from `body` is still in scope here, so this shows that the stream went into
        // the read and died with it, on success and on failure.
        EXPECT_TRUE(probe->destroyed) << c.name << ": the body is dropped when the read ends";
    }
}

// After 4 bytes the second chunk brings the count to 4 + 5 = 9, over the limit of 6. The third
// item is not requested, hence two calls to next().
TEST(ReadAll, LimitFailureStopsReadingAtTheOverflowingChunk) {
    auto probe = std::make_shared<StreamProbe>();
    auto r = read_all(stream_body({chunk("0123"), chunk("45678"), chunk("never read")},
                                  std::nullopt, 6, probe));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RequestBodyError(E::LimitExceeded{9, 6}));
    EXPECT_EQ(probe->next_calls, 2);
}

// `data` is copied into the item list and must still come back with the same pointer. That holds
// only while copies of Bytes share storage and a lone chunk skips the gathering into a new buffer.
TEST(ReadAll, SingleChunkIsHandedOverWithoutCopy) {
    Bytes data = Bytes::copy_from("payload");
    auto r = read_all(stream_body({data}, 7, 7));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data(), data.data());
}

// The first next() delivers the chunk and the second hangs until the 20 ms timer wins, which makes
// two calls. The partial data is lost with the body.
TEST(ReadAll, TimeoutLeavesConsumedFalseAndDropsTheBody) {
    auto probe = std::make_shared<StreamProbe>();
    auto body = stream_body({chunk("partial")}, 100, 1000, probe, /*hang=*/true);
    auto flag = body.consumed_flag();

    // The body is a parameter and not a capture: parameters are moved into the coroutine frame,
    // while captures would stay in the lambda object.
    auto race = [](RequestBody b) -> Task<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto read = RequestBody::read_all(std::move(b));
        auto expiry = timer.async_wait(asio::use_awaitable);
        // The operator cancels the loser and waits for it to finish, so the read has unwound
        // before the index is returned. Index 0 is the read, 1 the timer.
        auto winner = co_await (std::move(read) || std::move(expiry));
        co_return winner.index();
    };
    auto winner = run(race(std::move(body)));
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(*winner, 1u) << "the deadline ends the read";
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(probe->destroyed);
    EXPECT_EQ(probe->next_calls, 2);
}

// next_chunk first brings each body into a used state, then read_all is tried. Finished and Failed
// both answer AlreadyConsumed, while a body in mid-stream answers MixedMode.
TEST(ReadAll, SecondReaderIsRefusedByState) {
    // Finished: streamed to its end first.
    auto finished = stream_body({chunk("ab")}, std::nullopt, 10);
    EXPECT_EQ(text_of(next_chunk(finished)), "ab");
    EXPECT_EQ(text_of(next_chunk(finished)), "<end>");
    EXPECT_EQ(finished.state(), RequestBodyState::Finished);
    auto r1 = read_all(std::move(finished));
    ASSERT_FALSE(r1.has_value());
    EXPECT_TRUE(r1.error().is<E::AlreadyConsumed>());

    // Failed: a streamed read went over the limit.
    auto failed = RequestBody::from_bytes(Bytes::copy_from("0123456789"), 4);
    // The first slice of this buffered body holds all 10 bytes and already exceeds the limit of 4,
    // so no data is handed out before the failure.
    EXPECT_EQ(text_of(next_chunk(failed)),
              "error: body exceeded limit: received 10 bytes, limit is 4");
    EXPECT_EQ(failed.state(), RequestBodyState::Failed);
    auto r2 = read_all(std::move(failed));
    ASSERT_FALSE(r2.has_value());
    EXPECT_TRUE(r2.error().is<E::AlreadyConsumed>());

    // Streaming: some chunks taken, then a whole-body read.
    auto streaming = stream_body({chunk("ab"), chunk("cd")}, std::nullopt, 10);
    EXPECT_EQ(text_of(next_chunk(streaming)), "ab");
    auto r3 = read_all(std::move(streaming));
    ASSERT_FALSE(r3.has_value());
    EXPECT_TRUE(r3.error().is<E::MixedMode>());
    EXPECT_EQ(r3.error().message(),
              "mixed consumption mode: cannot switch between read_all and streaming");
}

// The source travels from `body` to `taken` to `again`, and only the last holder can read "abc".
// Reading either moved-from object gives an AlreadyConsumed error.
TEST(ReadAll, MovedFromBodyHasNoSourceLeft) {
    auto body = RequestBody::from_bytes(Bytes::copy_from("abc"), 10);
    auto taken = std::move(body);
    EXPECT_FALSE(body.has_source());  // NOLINT(bugprone-use-after-move): checked on purpose
    auto r = read_all(std::move(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<E::AlreadyConsumed>());

    auto again = std::move(taken);
    EXPECT_EQ(text_of(next_chunk(taken)), "error: body already consumed");
    auto ok = read_all(std::move(again));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->view(), "abc");
}

// --- the shared consumed flag -------------------------------------------------

TEST(ConsumedFlag, SharedWithHoldersAndOnlyEverSet) {
    auto body = RequestBody::from_bytes(Bytes::copy_from("x"), 1);
    // A handle to the live flag and not a snapshot, so it sees the marks made later through the
    // body.
    ConsumedFlag held = body.consumed_flag();
    EXPECT_FALSE(held->load());
    body.mark_consumed();
    // Marking is not a toggle: a second call leaves the flag set.
    body.mark_consumed();
    EXPECT_TRUE(held->load());
    EXPECT_TRUE(body.is_consumed());

    // The flag survives moves and the end of the body.
    auto moved = std::move(body);
    // Compares the handles, not the loaded values: the new body must carry the same flag object.
    EXPECT_EQ(moved.consumed_flag(), held);
    EXPECT_TRUE(body.is_consumed());  // NOLINT(bugprone-use-after-move)
}

// --- chunked reads ------------------------------------------------------------

TEST(NextChunk, BufferedBodyInSlicesOf8192) {
    // 20000 bytes split into 8192 + 8192 + 3616. The letters at 0, 8192 and 16384 mark the first
    // byte of each slice, so a wrong offset or a repeated slice shows up in the gathered text.
    std::string data(20000, 'z');
    data[0] = 'a';
    data[8192] = 'b';
    data[16384] = 'c';
    auto body = RequestBody::from_bytes(Bytes::copy_from(data), 20000);
    std::vector<std::size_t> sizes;
    std::string gathered;
    for (int i = 0; i < 3; ++i) {
        auto r = next_chunk(body);
        ASSERT_TRUE(r.has_value() && r->has_value());
        sizes.push_back((*r)->size());
        gathered += (*r)->to_string();
        // Still false after the last slice: the body counts as consumed only once next_chunk has
        // reported the end.
        EXPECT_FALSE(body.is_consumed());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));
    EXPECT_EQ(gathered, data);
    EXPECT_EQ(body.bytes_read(), 20000u);
    EXPECT_EQ(text_of(next_chunk(body)), "<end>");
    EXPECT_TRUE(body.is_consumed());
    EXPECT_EQ(body.state(), RequestBodyState::Finished);
    // A finished body repeats the end and does not turn to an error.
    EXPECT_EQ(text_of(next_chunk(body)), "<end>");
}

// The limit is checked slice by slice, not against the whole buffer up front: 8192 fits within
// 10000, then the second slice brings the count to 16384 and fails without being delivered.
TEST(NextChunk, BufferedSliceOverTheLimitFails) {
    auto body = RequestBody::from_bytes(Bytes::copy_from(std::string(20000, 'q')), 10000);
    EXPECT_EQ(next_chunk(body)->value().size(), 8192u);
    EXPECT_EQ(text_of(next_chunk(body)),
              "error: body exceeded limit: received 16384 bytes, limit is 10000");
    EXPECT_EQ(text_of(next_chunk(body)), "error: body already consumed");
    EXPECT_FALSE(body.is_consumed());
}

// The consumed flag alone does not refuse a reader: this body is flagged from the start, yet
// next_chunk gives the end, and does so again.
TEST(NextChunk, EmptyBodyEndsAtOnce) {
    auto body = RequestBody::empty();
    EXPECT_EQ(text_of(next_chunk(body)), "<end>");
    EXPECT_EQ(body.state(), RequestBodyState::Finished);
    EXPECT_EQ(text_of(next_chunk(body)), "<end>");
}

// The length of `expected` also sets how many times next_chunk is called.
struct ChunkSequenceCase {
    const char* name;
    std::vector<engine::BodyItem> items;
    std::optional<std::uint64_t> declared;
    std::uint64_t limit;
    std::vector<std::string> expected;  // what successive calls give
    bool consumed_after;
};

// A premature EOF differs from the other failures: later calls give the end, whereas after a limit
// or transport failure they answer AlreadyConsumed. Neither path marks the body consumed.
TEST(NextChunk, StreamSequences) {
    const std::vector<ChunkSequenceCase> cases = {
        {"chunks as they arrived, then the end for good",
         {chunk("ab"), chunk(""), chunk("cde")}, 5, 5,
         {"ab", "", "cde", "<end>", "<end>"}, true},
        {"short of the declared length, then the end",
         {chunk("0123")}, 10, 100,
         {"0123", "error: premature EOF: received 4 of 10 expected bytes", "<end>", "<end>"},
         false},
        {"over the limit, then already consumed",
         {chunk("0123"), chunk("4567")}, std::nullopt, 6,
         {"0123", "error: body exceeded limit: received 8 bytes, limit is 6",
          "error: body already consumed"},
         false},
        {"transport failure, then already consumed",
         {chunk("ab"), failure("reset by peer")}, std::nullopt, 100,
         {"ab", "error: transport error: reset by peer", "error: body already consumed"},
         false},
    };
    for (const auto& c : cases) {
        auto body = stream_body(c.items, c.declared, c.limit);
        EXPECT_EQ(body.state(), RequestBodyState::Fresh);
        std::vector<std::string> got;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            got.push_back(text_of(next_chunk(body)));
            // Relies on each row starting with a readable chunk; a row whose first call ends or
            // fails would break this check.
            if (i == 0) {
                EXPECT_EQ(body.state(), RequestBodyState::Streaming) << c.name;
            }
        }
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(body.is_consumed(), c.consumed_after) << c.name;
    }
}

// With no items scripted, the very first read hangs and is cut off by the timer.
TEST(NextChunk, CancelledReadFailsTheBody) {
    auto probe = std::make_shared<StreamProbe>();
    auto body = stream_body({}, std::nullopt, 100, probe, /*hang=*/true);

    // Takes a pointer because the body is inspected after the race. It stays valid, as run()
    // returns before `body` leaves scope.
    auto race = [](RequestBody* b) -> Task<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto read = b->next_chunk();
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto winner = co_await (std::move(read) || std::move(expiry));
        co_return winner.index();
    };
    auto winner = run(race(&body));
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(*winner, 1u);
    // A read cut off mid-item leaves the stream in an unknown place: no more reads.
    EXPECT_EQ(body.state(), RequestBodyState::Failed);
    EXPECT_EQ(text_of(next_chunk(body)), "error: body already consumed");
    EXPECT_FALSE(body.is_consumed());
}

}  // namespace
}  // namespace corvane::server
