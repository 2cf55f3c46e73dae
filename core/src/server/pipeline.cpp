/*
 * Takes one request from its head to the finished response around a call to the user's service.
 * The head, the body framing and the declared length are checked first, and a failure there is
 * answered without calling the service. The body policy then decides whether a body is refused,
 * read completely before the call, or handed over as a stream. The call runs under a time bound,
 * and its result, error, timeout or exception each become a response. Last, a streamed body that
 * was left unconsumed marks the connection for closing.
 */
#include "server/pipeline.hpp"

#include <exception>
#include <string>
#include <utility>

#include "ops/ops.hpp"
#include "static_files/response.hpp"
#include "http/canonical.hpp"
#include "server/service_request.hpp"
#include "server/service_request_body.hpp"
#include "runtime/race.hpp"
#include "server/request_checks.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::server {

namespace {

using server::RequestBody;
using http::RequestBodyError;

// The longest time a refused body is read and thrown away before its 413 answer is returned.
constexpr auto kRejectDrainBound = std::chrono::seconds(5);

void count(ops::Counter c) { ops::global_counters().add(c); }

template <class Build>
void emit(Build&& build) {
    ops::emit_with(std::forward<Build>(build));
}

ops::Event with_id(ops::Event e, std::uint64_t id) {
    e.connection_id = id;
    return e;
}

// A request carries a body when it declares a length above 0 or has a
// transfer-encoding.
bool carries_body(const engine::HeaderMap& headers, std::optional<std::uint64_t> declared) {
    return (declared && *declared != 0) || headers.contains("transfer-encoding");
}

// A malformed chunked body reaches us as a transport failure of the read; it is the
// client's fault, so it is answered as one.
RequestBodyError refine_read_error(RequestBodyError e, bool framing_fault) {
    // Only a Transport error is reinterpreted; any other error, such as one about size, keeps its
    // kind even when the flag is set.
    if (const auto* t = e.get_if<RequestBodyError::Transport>(); t && framing_fault)
        return RequestBodyError::InvalidChunkFraming{t->detail};
    return e;
}

// Calls the service under a deadline. The timed_out flag separates a deadline that passed here
// from a Timeout error the service returned itself, since both look the same in the result. It is
// a reference into the caller's frame, so the caller must await this task before that frame ends.
// Exceptions pass through to the caller.
Task<ServiceResult> call_guarded(std::shared_ptr<ArcService> service, server::Request request,
                                 runtime::Duration bound, bool& timed_out) {
    // The bound counts from the moment the service's task exists.
    auto bounded = service->call_until(std::move(request), runtime::deadline_after(bound));
    auto r = co_await std::move(bounded);
    if (!r) {
        timed_out = true;
        co_return err(ServiceError::timeout("handler timed out"));
    }
    co_return std::move(*r);
}

}  // namespace

Task<DiscardOutcome> discard_request_body(std::shared_ptr<engine::IncomingBody> body,
                                          runtime::Duration bound, std::uint64_t byte_limit) {
    // One deadline covers the whole body, so a peer that sends a little at a time does not extend
    // it.
    const runtime::Deadline deadline = runtime::deadline_after(bound);
    std::uint64_t seen = 0;
    for (;;) {
        auto next = body->next();
        auto bounded = runtime::with_deadline(deadline, std::move(next));
        auto item = co_await std::move(bounded);
        if (!item) co_return DiscardOutcome::Elapsed;
        if (const auto* chunk = std::get_if<Bytes>(&*item)) {
            seen += chunk->size();
            // The limit itself is still allowed: with a limit of 10, chunks of 6 and 4 bytes go
            // on, and one more byte ends the loop. Elapsed therefore stands for too much data as
            // well as too much time.
            if (seen > byte_limit) co_return DiscardOutcome::Elapsed;
            continue;
        }
        co_return DiscardOutcome::Done;  // the end, or an error of the body
    }
}

// The frame shares ownership of ctx and body, but head is only a reference, so the caller must
// keep it alive while the task runs. Steps that reject early return their response at once; the
// body is moved on only inside the policy switch.
Task<http::wire::Response> handle_service_request(std::shared_ptr<const PipelineContext> ctx,
                                              const engine::RequestHead& head,
                                              std::shared_ptr<engine::IncomingBody> body) {
    const std::uint64_t id = ctx->connection_id;

    // 1, 2: the head and the methods that must not carry a body.
    auto converted = convert_request_head(head);
    if (!converted) co_return converted.error().to_response();
    if (auto policy = validate_request_policy(*converted); !policy)
        co_return policy.error().to_response();

    // 3, 4: the body policy; ambiguous framing.
    const BodyPolicy policy = select_body_policy(ctx->service->request_body_mode(),
                                                 ctx->service->max_request_body_bytes(),
                                                 ctx->server_body_limit);
    // Checked before the declared length is parsed, because the size check and the body handling
    // below rely on that length.
    if (auto framing = validate_body_framing(head.headers()); !framing) {
        count(ops::Counter::FramingRejections);
        const ServiceError& e = framing.error();
        emit([&] {
            return with_id(ops::Event(0, ops::EventKind::ParserRejection,
                                      fmt::format("parser rejection: {}", e.message())),
                           id);
        });
        co_return e.to_response();
    }

    // 5: a declared length above the limit.
    const std::optional<std::uint64_t> declared = parse_declared_length(head.headers());
    // Equal to the limit passes: with a limit of 1024, a declared 1024 goes on and 1025 is
    // answered before any of the body is read. Reject is left out because its case below refuses a
    // body of any size with its own events.
    if (policy.kind != BodyPolicy::Kind::Reject && declared && *declared > policy.limit) {
        count(ops::Counter::BodyPolicyRejections);
        emit([&] {
            return with_id(ops::Event(0, ops::EventKind::BodyPolicyRejection, "body too large")
                               .field(ops::Field::u64("declared_bytes", *declared))
                               .field(ops::Field::u64("limit_bytes", policy.limit)),
                           id);
        });
        co_return body_error_to_response(RequestBodyError::DeclaredTooLarge{*declared, policy.limit},
                                         converted->method);
    }

    const bool has_body = carries_body(head.headers(), declared);
    std::optional<RequestBody> request_body;
    runtime::Duration bound = ctx->handler_timeout;
    server::ConsumedFlag stream_consumed;

    switch (policy.kind) {
        case BodyPolicy::Kind::Reject: {
            // A client that sends this header may hold its body back until it gets an interim
            // answer. Draining could then wait for bytes that do not come, so the refusal is
            // returned at once.
            if (auto expect = head.headers().first("expect"); expect && *expect == "100-continue") {
                count(ops::Counter::BodyPolicyRejections);
                emit([&] {
                    return with_id(ops::Event(0, ops::EventKind::BodyPolicyRejection,
                                              "100-continue rejected by body policy"),
                                   id);
                });
                co_return static_files::response::payload_too_large(false);
            }
            if (has_body) {
                count(ops::Counter::BodyPolicyRejections);
                emit([&] {
                    return with_id(ops::Event(0, ops::EventKind::BodyPolicyRejection,
                                              "request body rejected by policy"),
                                   id);
                });
                emit([&] {
                    return with_id(
                        ops::Event(0, ops::EventKind::ServiceInvocationSuppressed,
                                   "service invocation suppressed: body rejected by policy"),
                        id);
                });
                http::wire::Response answer = static_files::response::payload_too_large(false);
                // The body is drained before the answer is returned, since closing a TCP
                // connection with unread input can reset it and lose the answer on its way to the
                // client. The outcome does not matter: the answer goes out after a full drain and
                // after an elapsed one.
                auto drain = discard_request_body(std::move(body), kRejectDrainBound);
                (void)co_await std::move(drain);
                co_return answer;
            }
            request_body.emplace(RequestBody::empty());
            break;
        }
        case BodyPolicy::Kind::Buffer: {
            // Shared because the wrapper moves into the read, while the flag is looked at here
            // after the read has ended.
            auto framing_fault = std::make_shared<bool>(false);
            RequestBody incoming = RequestBody::from_incoming(
                wrap_incoming_body(std::move(body), framing_fault), declared, policy.limit);
            auto read = RequestBody::read_all(std::move(incoming));
            // The timeout covers the complete read, not each chunk. The handler's bound starts
            // only afterwards, so with 10 s for the body and 30 s for the handler the two together
            // may take up to 40 s.
            auto bounded = runtime::with_timeout(ctx->body_read_timeout, std::move(read));
            auto result = co_await std::move(bounded);
            // Two layers are unpacked: an empty outer result means the time ran out, an inner
            // error means the body itself failed.
            if (!result) {
                count(ops::Counter::BodyReadTimeouts);
                emit([] { return ops::Event(2, ops::EventKind::BodyReadTimeout, "body read timeout"); });
                co_return body_error_to_response(RequestBodyError::Timeout{}, converted->method);
            }
            if (!*result) {
                co_return body_error_to_response(refine_read_error(std::move(result->error()), *framing_fault),
                                                 converted->method);
            }
            request_body.emplace(RequestBody::from_bytes(std::move(**result), policy.limit));
            break;
        }
        case BodyPolicy::Kind::Stream: {
            request_body.emplace(
                RequestBody::from_incoming(wrap_incoming_body(std::move(body)), declared, policy.limit));
            // Taken now because the body moves into the request below, and the check after the
            // call needs the flag.
            stream_consumed = request_body->consumed_flag();
            // The service reads the stream during its call, so the shorter bound limits the whole
            // call: with 30 s for the handler and 10 s for the body, the call gets 10 s.
            if (ctx->body_read_timeout < bound) bound = ctx->body_read_timeout;
            break;
        }
    }

    // 9: the call.
    server::Request request{
        std::move(*converted), std::move(*request_body),
        http::ConnectionInfo{ctx->local_addr, ctx->remote_addr, ctx->scheme,
                                   ctx->tls ? *ctx->tls : std::nullopt}};
    bool timed_out = false;
    ServiceResult outcome = err(ServiceError::internal("service did not answer"));
    // A coroutine cannot await inside a catch handler, and the cancellation check needs an await,
    // so the handlers only keep the text.
    std::optional<std::string> thrown;
    try {
        auto call = call_guarded(ctx->service, std::move(request), bound, timed_out);
        outcome = co_await std::move(call);
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unknown exception";
    }
    if (thrown) {
        // Cancelled with the connection: nobody reads the answer, nothing to report.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return static_files::response::internal_error();
        outcome = err(ServiceError::panicked(std::move(*thrown)));
    }

    http::wire::Response answer;
    // Tested before the general error case, because outcome also holds an error after a timeout
    // and would otherwise be reported as a service error.
    if (timed_out) {
        emit([] { return ops::Event(2, ops::EventKind::ServiceTimeout, "handler timed out"); });
        answer = outcome.error().to_response();
    } else if (!outcome) {
        const ServiceError& e = outcome.error();
        emit([&] {
            // A timeout the service reported itself gets level 2, like the handler timeout above;
            // its other errors get 3.
            const std::uint8_t level = e.kind() == ServiceError::Kind::Timeout ? 2 : 3;
            return with_id(ops::Event(level, ops::EventKind::ServiceError, e.message()), id);
        });
        answer = e.to_response();
    } else if (outcome->status >= 100 && outcome->status <= 199) {
        // An interim status cannot end the exchange.
        answer = static_files::response::internal_error();
    } else {
        auto converted_response = http::canonical::to_protocol_response(std::move(*outcome));
        // A response that cannot be converted for the wire is replaced by an internal error.
        answer = converted_response ? std::move(*converted_response) : static_files::response::internal_error();
    }

    // 10: a streamed body the service left unread ends the connection after the answer.
    if (policy.kind == BodyPolicy::Kind::Stream && has_body && stream_consumed &&
        !stream_consumed->load(std::memory_order_acquire)) {
        emit([&] {
            return with_id(ops::Event(0, ops::EventKind::IncompleteBodyClose,
                                      "service returned with unconsumed body; connection will close"),
                           id);
        });
        answer.set("connection", "close");
    }
    co_return answer;
}

}  // namespace corvane::server
