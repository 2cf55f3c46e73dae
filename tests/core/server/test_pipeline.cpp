// The request pipeline called directly with scripted request bodies: the checks, the
// three body policies, the service call under its timeout, events and counters.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ops/ops.hpp"
#include "recording_sink.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "server/pipeline.hpp"
#include "test_service.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;
using ops::EventKind;

// A body that hands out its items one by one, then (when `stall`) waits until it is
// cancelled, else ends.
class ScriptedBody final : public engine::IncomingBody {
public:
    ScriptedBody(std::vector<engine::BodyItem> items, bool stall)
        : items_(items.begin(), items.end()), stall_(stall) {}

    // Hands out one item per call and then the end, or, with stall, a wait that does not finish by
    // itself, so that the reader's own time limit has to end it. pulls also counts the call that
    // finds no items left.
    Task<engine::BodyItem> next() override {
        ++pulls;
        if (!items_.empty()) {
            engine::BodyItem item = std::move(items_.front());
            items_.pop_front();
            co_return item;
        }
        if (stall_) {
            auto forever = runtime::sleep_until(runtime::kNever);
            co_await std::move(forever);
            co_return engine::IncomingError{"request body read cancelled"};
        }
        co_return engine::BodyEnd{};
    }

    // True once the scripted items have been handed out; it does not say that the end was read.
    bool drained() const { return items_.empty(); }
    int pulls = 0;

private:
    std::deque<engine::BodyItem> items_;
    bool stall_;
};

// Makes one body item per string. The end is not among them, since ScriptedBody adds it.
std::vector<engine::BodyItem> chunks(std::initializer_list<std::string_view> parts) {
    std::vector<engine::BodyItem> out;
    for (auto p : parts) out.emplace_back(Bytes::copy_from(p));
    return out;
}

// A response with its body as text. The text stays empty when the response holds its body as
// something other than Bytes.
struct Answer {
    http::wire::Response response;
    std::string body;
    const std::string* header(std::string_view n) const { return response.find(n); }
};

// Runs single requests through handle_service_request without a socket. A test picks the service
// with service, sends requests with run, and then looks at the answer, the service's call count,
// the recorded events and the global counters.
class PipelineTest : public test::WithRecordingSink {
protected:
    void SetUp() override {
        WithRecordingSink::SetUp();
        auto rt = runtime::Runtime::create(runtime::RuntimeOptions{2, {}});
        ASSERT_TRUE(rt.has_value());
        rt_.emplace(std::move(*rt));
    }
    void TearDown() override {
        // The runtime goes first, while the sink is still installed for anything its threads emit.
        rt_.reset();
        WithRecordingSink::TearDown();
    }

    // Must come before run, which takes the service from svc_. A new service counts its calls from
    // zero, while the sink and the counters carry on.
    std::shared_ptr<test::TestService> service(RequestBodyMode mode, std::uint64_t limit) {
        svc_ = std::make_shared<test::TestService>(mode, limit);
        return svc_;
    }

    Answer run(std::string_view method, std::string_view target, const Fields& fields,
               std::shared_ptr<ScriptedBody> body, std::uint64_t server_limit,
               runtime::Duration handler_timeout = 10s, runtime::Duration body_timeout = 10s) {
        // A new context for each request, with the limits and timeouts the test chose. The
        // connection id 7 is what the tests look for in the events.
        auto ctx = std::make_shared<PipelineContext>();
        ctx->service = std::make_shared<ArcService>(svc_);
        ctx->tls = std::make_shared<const std::optional<http::TlsInfo>>();
        ctx->local_addr = *http::SocketAddr::parse("127.0.0.1:8000");
        ctx->remote_addr = *http::SocketAddr::parse("127.0.0.1:50000");
        ctx->connection_id = 7;
        ctx->handler_timeout = handler_timeout;
        ctx->body_read_timeout = body_timeout;
        ctx->server_body_limit = server_limit;
        // The head is reused from run to run, so it is reset before the fields are added.
        head_.reset(method, target, engine::HttpVersion::Http11);
        for (const auto& [n, v] : fields) head_.mutable_headers().append(n, v);
        // A null body stands for a request without one: the first pull gives the end.
        if (!body) body = std::make_shared<ScriptedBody>(std::vector<engine::BodyItem>{}, false);
        auto r = rt_->block_on(handle_service_request(ctx, head_, body));
        // This is a failure of the task, not an error answer; a refused request still comes back
        // as a response with its status.
        if (!r.has_value()) {
            ADD_FAILURE() << "the request task failed: " << r.error().message();
            return Answer{};
        }
        Answer a{std::move(*r), {}};
        if (auto* b = std::get_if<Bytes>(&a.response.body)) a.body = b->to_string();
        return a;
    }

    // The counters are global and outlast a test, so tests read one before acting and compare the
    // difference.
    std::uint64_t counter(ops::Counter c) { return ops::global_counters().load(c); }

    std::optional<runtime::Runtime> rt_;
    std::shared_ptr<test::TestService> svc_;
    engine::RequestHead head_;
};

TEST_F(PipelineTest, ZeroServerLimitRejectsABodyAfterDrainingIt) {
    service(RequestBodyMode::Buffer, 100);
    const auto before = counter(ops::Counter::BodyPolicyRejections);
    auto body = std::make_shared<ScriptedBody>(chunks({"abc"}), false);
    // The service would take 100 bytes, but the server limit of 0 refuses the 3 bytes sent.
    auto a = run("POST", "/echo", {{"content-length", "3"}}, body, 0);
    EXPECT_EQ(a.response.status, 413);
    EXPECT_EQ(a.body, "413 Payload Too Large\n");
    // The body was read to its end, so the connection can carry another request and is not marked
    // to close.
    EXPECT_EQ(a.header("connection"), nullptr);
    EXPECT_TRUE(body->drained());
    EXPECT_EQ(svc_->calls(), 0u);
    EXPECT_EQ(counter(ops::Counter::BodyPolicyRejections), before + 1);
    // The order matters: first the refusal, then the note that the service was not called.
    EXPECT_EQ(sink_->kinds(), (std::vector<std::string>{"body_policy_rejection",
                                                        "service_invocation_suppressed"}));
    auto ev = sink_->events();
    EXPECT_EQ(ev[0].message, "request body rejected by policy");
    EXPECT_EQ(ev[1].message, "service invocation suppressed: body rejected by policy");
    EXPECT_EQ(ev[0].connection_id, 7u);
    EXPECT_EQ(ev[1].connection_id, 7u);

    // A bodiless GET reaches the service with the empty body.
    sink_->clear();
    auto get = run("GET", "/echo", {}, nullptr, 0);
    EXPECT_EQ(get.response.status, 200);
    EXPECT_EQ(get.body, "GET /echo 0:");
    EXPECT_EQ(svc_->calls(), 1u);
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(PipelineTest, RejectModeAndExpectContinue) {
    service(RequestBodyMode::Reject, 100);
    auto body = std::make_shared<ScriptedBody>(chunks({"abc"}), false);
    // A client that sends this expectation holds its body back until told to go on, so the refusal
    // has to come without waiting for a body.
    auto a = run("GET", "/echo", {{"expect", "100-continue"}}, body, 100);
    EXPECT_EQ(a.response.status, 413);
    EXPECT_EQ(body->pulls, 0);  // not read at all
    EXPECT_EQ(svc_->calls(), 0u);
    auto ev = sink_->of_kind(EventKind::BodyPolicyRejection);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "100-continue rejected by body policy");

    // Other letter case: not the expectation, and no body: the service runs.
    auto b = run("GET", "/echo", {{"expect", "100-Continue"}}, nullptr, 100);
    EXPECT_EQ(b.response.status, 200);

    // A chunked body under reject is drained and refused too.
    auto chunked = std::make_shared<ScriptedBody>(chunks({"a", "b"}), false);
    // There is no content-length here, so the transfer-encoding alone has to show that a body
    // follows.
    auto c = run("POST", "/echo", {{"transfer-encoding", "chunked"}}, chunked, 100);
    EXPECT_EQ(c.response.status, 413);
    EXPECT_TRUE(chunked->drained());
    // The one call is the request with the other letter case; both refused requests stayed away
    // from the service.
    EXPECT_EQ(svc_->calls(), 1u);
}

// The smaller of the two limits counts: the service allows 10 bytes and the server 100, so a
// declared 10 passes and 11 is refused.
TEST_F(PipelineTest, DeclaredLengthAgainstTheEffectiveLimit) {
    for (auto mode : {RequestBodyMode::Buffer, RequestBodyMode::Stream}) {
        service(mode, 10);
        // The sink keeps events across both modes, so it is emptied to let each pass expect
        // exactly one rejection.
        sink_->clear();
        auto ok = run("POST", "/echo", {{"content-length", "10"}},
                      std::make_shared<ScriptedBody>(chunks({"0123456789"}), false), 100);
        EXPECT_EQ(ok.response.status, 200);
        EXPECT_EQ(ok.body, "POST /echo 10:0123456789");

        auto big = run("POST", "/echo", {{"content-length", "11"}},
                       std::make_shared<ScriptedBody>(chunks({"0123456789a"}), false), 100);
        EXPECT_EQ(big.response.status, 413);
        // Unlike the refusal under a zero server limit, this one ends the connection.
        EXPECT_EQ(*big.header("connection"), "close");
        EXPECT_EQ(svc_->calls(), 1u);
        auto ev = sink_->of_kind(EventKind::BodyPolicyRejection);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].message, "body too large");
        // The reported limit is 10, the service's own, and not the server's 100.
        EXPECT_EQ(ev[0].fields, (std::vector<ops::Field>{ops::Field::u64("declared_bytes", 11),
                                                         ops::Field::u64("limit_bytes", 10)}));
    }
    // A chunked body over the limit is caught while it is read.
    service(RequestBodyMode::Buffer, 10);
    // No length is declared, so the first 6 bytes pass and the excess shows only with the second
    // chunk, at 6 + 5 = 11 bytes.
    auto chunked = run("POST", "/echo", {{"transfer-encoding", "chunked"}},
                       std::make_shared<ScriptedBody>(chunks({"012345", "6789a"}), false), 100);
    EXPECT_EQ(chunked.response.status, 413);
    EXPECT_EQ(*chunked.header("connection"), "close");
    EXPECT_EQ(svc_->calls(), 0u);
}

TEST_F(PipelineTest, BufferReadFailures) {
    service(RequestBodyMode::Buffer, 100);
    const auto timeouts = counter(ops::Counter::BodyReadTimeouts);
    // Two of five bytes arrive and then nothing. The body timeout of 50 ms is far below the
    // handler's 10 s, so the answer is 408 and not the 504 of a slow handler.
    auto stalled = run("POST", "/echo", {{"content-length", "5"}},
                       std::make_shared<ScriptedBody>(chunks({"ab"}), true), 100, 10s, 50ms);
    EXPECT_EQ(stalled.response.status, 408);
    EXPECT_EQ(stalled.body, "408 Request Timeout\n");
    EXPECT_EQ(*stalled.header("connection"), "close");
    EXPECT_EQ(counter(ops::Counter::BodyReadTimeouts), timeouts + 1);
    auto ev = sink_->of_kind(EventKind::BodyReadTimeout);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, 2);
    EXPECT_EQ(ev[0].message, "body read timeout");
    // This event names no connection, unlike the policy rejections.
    EXPECT_FALSE(ev[0].connection_id.has_value());

    // Malformed chunked framing is the client's fault.
    std::vector<engine::BodyItem> bad = chunks({"ab"});
    // The Framing kind is what makes this a 400; the error further down is given without it and
    // leads to a 500.
    bad.emplace_back(
        engine::IncomingError{"bad chunked encoding", engine::IncomingError::Kind::Framing});
    auto framing = run("POST", "/echo", {{"transfer-encoding", "chunked"}},
                       std::make_shared<ScriptedBody>(bad, false), 100);
    EXPECT_EQ(framing.response.status, 400);
    EXPECT_EQ(*framing.header("connection"), "close");

    // Any other failure of the read is ours.
    std::vector<engine::BodyItem> broken = chunks({"ab"});
    broken.emplace_back(engine::IncomingError{"Connection reset by peer (os error 104)"});
    auto transport = run("POST", "/echo", {{"content-length", "5"}},
                         std::make_shared<ScriptedBody>(broken, false), 100);
    EXPECT_EQ(transport.response.status, 500);

    // A body shorter than declared.
    auto short_body = run("POST", "/echo", {{"content-length", "5"}},
                          std::make_shared<ScriptedBody>(chunks({"ab"}), false), 100);
    EXPECT_EQ(short_body.response.status, 400);
    // None of the four failed reads reached the service.
    EXPECT_EQ(svc_->calls(), 0u);
}

TEST_F(PipelineTest, HeaderChecksComeFirst) {
    service(RequestBodyMode::Buffer, 100);
    const auto framing = counter(ops::Counter::FramingRejections);
    // Refused with no event recorded, as is the "*" target below.
    auto get_te = run("GET", "/echo", {{"transfer-encoding", "chunked"}}, nullptr, 100);
    EXPECT_EQ(get_te.response.status, 400);
    EXPECT_TRUE(sink_->events().empty());

    auto star = run("OPTIONS", "*", {}, nullptr, 100);
    EXPECT_EQ(star.response.status, 400);
    EXPECT_EQ(star.body, "400 Bad Request\n");
    EXPECT_TRUE(sink_->events().empty());

    // With both headers the end of the body would be ambiguous. This refusal is recorded as an
    // event, and over the three requests the framing counter rises by one.
    auto both = run("POST", "/echo", {{"transfer-encoding", "chunked"}, {"content-length", "3"}},
                    nullptr, 100);
    EXPECT_EQ(both.response.status, 400);
    EXPECT_EQ(counter(ops::Counter::FramingRejections), framing + 1);
    auto ev = sink_->of_kind(EventKind::ParserRejection);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message,
              "parser rejection: rejected (400): conflicting Transfer-Encoding and Content-Length");
    EXPECT_EQ(ev[0].connection_id, 7u);
    EXPECT_EQ(svc_->calls(), 0u);
}

TEST_F(PipelineTest, ServiceOutcomes) {
    // Reject mode with a limit of 0 does not get in the way, because the requests below have no
    // body.
    service(RequestBodyMode::Reject, 0);
    struct Case {
        const char* method;
        const char* target;
        std::uint16_t status;
        const char* body;
        const char* event;        // service_error message, or nullptr
        std::uint8_t level;
    };
    // A service error gives a fixed text for its status, while its own message goes to the event
    // only. An exception is turned into a 500 in the same way. A 101 from the service also becomes
    // a 500, but without an event. For HEAD the body is still present at this stage.
    const Case cases[] = {
        {"GET", "/fail", 500, "500 Internal Server Error\n", "internal error: boom", 3},
        {"HEAD", "/fail", 500, "500 Internal Server Error\n", "internal error: boom", 3},
        {"GET", "/timeout", 504, "504 Gateway Timeout\n", "handler timeout: slow", 2},
        {"GET", "/reject/404", 404, "404 Not Found\n", "rejected (404): no", 3},
        {"GET", "/throw", 500, "500 Internal Server Error\n",
         "handler panicked: thrown by the service", 3},
        {"GET", "/status/101", 500, "500 Internal Server Error\n", nullptr, 0},
        {"GET", "/status/204", 204, "", nullptr, 0},
        {"GET", "/ignore", 200, "ignored", nullptr, 0},
    };
    for (const auto& c : cases) {
        // Leaves just the events of this case, so one expected event means exactly one.
        sink_->clear();
        auto a = run(c.method, c.target, {}, nullptr, 0);
        EXPECT_EQ(a.response.status, c.status) << c.target;
        EXPECT_EQ(a.body, c.body) << c.target;
        auto ev = sink_->of_kind(EventKind::ServiceError);
        if (!c.event) {
            EXPECT_TRUE(ev.empty()) << c.target;
            continue;
        }
        ASSERT_EQ(ev.size(), 1u) << c.target;
        EXPECT_EQ(ev[0].message, c.event);
        EXPECT_EQ(ev[0].level, c.level);
        EXPECT_EQ(ev[0].connection_id, 7u);
    }
}

TEST_F(PipelineTest, HandlerTimeoutCancelsTheCall) {
    service(RequestBodyMode::Buffer, 100);
    // The 50 ms here limit the handler. The call has to be cancelled as well as answered with 504,
    // which the service's own count confirms.
    auto a = run("GET", "/hang", {}, nullptr, 100, 50ms);
    EXPECT_EQ(a.response.status, 504);
    EXPECT_EQ(a.body, "504 Gateway Timeout\n");
    EXPECT_EQ(svc_->cancelled(), 1u);
    auto ev = sink_->of_kind(EventKind::ServiceTimeout);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "handler timed out");
    EXPECT_EQ(ev[0].level, 2);
    EXPECT_FALSE(ev[0].connection_id.has_value());
    // A timeout set by the pipeline has its own event kind; the /timeout case above, where the
    // service itself reports one, is a service error.
    EXPECT_EQ(sink_->count(EventKind::ServiceError), 0u);

    // Under stream the body read timeout bounds the call too.
    service(RequestBodyMode::Stream, 100);
    // The handler timeout of 30 s cannot be what ends this call, so the 504 comes from the body
    // timeout of 50 ms.
    auto s = run("GET", "/sleep/5000", {}, nullptr, 100, 30s, 50ms);
    EXPECT_EQ(s.response.status, 504);
}

TEST_F(PipelineTest, StreamedBodyLeftUnreadClosesTheConnection) {
    service(RequestBodyMode::Stream, 100);
    auto unread = run("POST", "/ignore", {{"content-length", "5"}},
                      std::make_shared<ScriptedBody>(chunks({"hello"}), false), 100);
    EXPECT_EQ(unread.response.status, 200);
    EXPECT_EQ(unread.body, "ignored");
    // The five unread bytes would otherwise be taken for the start of the next request on this
    // connection.
    EXPECT_EQ(*unread.header("connection"), "close");
    auto ev = sink_->of_kind(EventKind::IncompleteBodyClose);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "service returned with unconsumed body; connection will close");
    EXPECT_EQ(ev[0].connection_id, 7u);

    sink_->clear();
    auto read = run("POST", "/echo", {{"content-length", "5"}},
                    std::make_shared<ScriptedBody>(chunks({"hel", "lo"}), false), 100);
    EXPECT_EQ(read.body, "POST /echo 5:hello");
    // The service read the body to its end, so the connection may stay open.
    EXPECT_EQ(read.header("connection"), nullptr);

    // Ignoring a request that has no body leaves nothing unread, so it neither closes the
    // connection nor records an event.
    auto bodiless = run("GET", "/ignore", {}, nullptr, 100);
    EXPECT_EQ(bodiless.header("connection"), nullptr);
    EXPECT_EQ(sink_->count(EventKind::IncompleteBodyClose), 0u);
}

TEST_F(PipelineTest, DiscardRequestBody) {
    auto drive = [&](std::shared_ptr<ScriptedBody> body, runtime::Duration bound,
                     std::uint64_t cap = kDiscardByteLimit) {
        // The outer result only tells whether the task ran through; the outcome to compare is
        // inside it.
        auto r = rt_->block_on(discard_request_body(body, bound, cap));
        EXPECT_TRUE(r.has_value());
        return *r;
    };
    EXPECT_EQ(drive(std::make_shared<ScriptedBody>(std::vector<engine::BodyItem>{}, false), 1s),
              DiscardOutcome::Done);
    // The body stalls after two bytes, so the time bound of 50 ms ends the discard.
    EXPECT_EQ(drive(std::make_shared<ScriptedBody>(chunks({"ab"}), true), 50ms),
              DiscardOutcome::Elapsed);
    std::vector<engine::BodyItem> gone = chunks({"ab"});
    gone.emplace_back(engine::IncomingError{"connection closed"});
    gone.emplace_back(Bytes::copy_from(std::string_view("never read")));
    auto body = std::make_shared<ScriptedBody>(gone, false);
    EXPECT_EQ(drive(body, 1s), DiscardOutcome::Done);
    // The first pull gives "ab" and the second the error, which ends the discard as Done; the item
    // after it is not asked for.
    EXPECT_EQ(body->pulls, 2);
    // A body that keeps coming is cut off after the byte bound.
    auto endless = std::make_shared<ScriptedBody>(chunks({"0123", "4567", "89ab", "cdef"}), false);
    // The bound is 6 bytes: after the first chunk 4 have been read, after the second 8, so reading
    // stops with two chunks left. Reaching the byte bound gives the same outcome as running out of
    // time.
    EXPECT_EQ(drive(endless, 1s, 6), DiscardOutcome::Elapsed);
    EXPECT_EQ(endless->pulls, 2);
}

}  // namespace
}  // namespace corvane::server
