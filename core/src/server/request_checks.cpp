/*
 * Turns the engine's request head into the server's own, decides whether a request may carry a
 * body and how that body is read, and maps failed body reads to responses. One header check reads
 * the converted head and judges by method; the other reads the engine's own headers and judges
 * framing alone. A refusal is returned as a ServiceError with status 400, so the caller must test
 * each result before going on. Nothing is kept between calls; the only shared state is the fault
 * flag that a wrapped body sets.
 */
#include "server/request_checks.hpp"

#include <utility>
#include <variant>

#include "http/canonical.hpp"
#include "http/header_block.hpp"
#include "http/request_target.hpp"
#include "http/version.hpp"
#include "static_files/response.hpp"
#include "util/decimal.hpp"
#include "util/whitespace.hpp"

namespace corvane::server {

namespace {

// DEL (0x7F), the other control bytes and every byte from 0x80 up fail, so a value holding UTF-8
// text outside ASCII is not text here.
bool is_text_byte(unsigned char c) noexcept { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }

bool is_text(std::string_view v) noexcept {
    for (char c : v)
        if (!is_text_byte(static_cast<unsigned char>(c))) return false;
    return true;
}

bool forbids_body(std::string_view method) noexcept {
    return method == "GET" || method == "HEAD" || method == "TRACE" || method == "DELETE" ||
           method == "OPTIONS";
}

// Passes items through unchanged and, when it holds a flag, watches them for a framing failure.
// The flag is a plain bool without a lock, so its other holder should read it only after the
// failing item has come through.
class WrappedBody final : public engine::IncomingBody {
public:
    WrappedBody(std::shared_ptr<engine::IncomingBody> inner, std::shared_ptr<bool> framing_fault)
        : inner_(std::move(inner)), framing_fault_(std::move(framing_fault)) {}

    Task<engine::BodyItem> next() override {
        // Without a flag the inner task is handed back as it is, which saves a coroutine frame per
        // item.
        if (!framing_fault_) return inner_->next();
        return observed_next();
    }

private:
    // The coroutine reaches its members through this, so the wrapper must outlive the returned
    // task.
    Task<engine::BodyItem> observed_next() {
        engine::BodyItem item = co_await inner_->next();
        // The flag is set before the item is returned, so whoever receives the error already finds
        // it true. Other kinds of error leave it as it was.
        if (const auto* e = std::get_if<engine::IncomingError>(&item);
            e && e->kind == engine::IncomingError::Kind::Framing)
            *framing_fault_ = true;
        co_return item;
    }

    std::shared_ptr<engine::IncomingBody> inner_;
    std::shared_ptr<bool> framing_fault_;
};

}  // namespace

Result<http::RequestHead, ServiceError> convert_request_head(const engine::RequestHead& head) {
    auto method = http::Method::create(head.method());
    if (!method) {
        return err(ServiceError::rejected(
            400, fmt::format("invalid method: {}", http::message(method.error()))));
    }

    std::string_view text = head.path_and_query();
    if (text.empty()) text = "/";
    auto target = http::RequestTarget::parse(text);
    if (!target) {
        return err(ServiceError::rejected(
            400, fmt::format("invalid request target: {}", http::message(target.error()))));
    }

    http::HeaderBlock headers;
    for (const engine::HeaderField f : head.headers()) {
        auto name = http::HeaderName::create(f.name);
        if (!name) continue;
        // The field stays with an empty value instead of being dropped, so a later contains()
        // still finds it: a GET whose transfer-encoding holds a byte 0x80 is still refused by
        // validate_request_policy.
        auto value = http::HeaderValue::create(is_text(f.value) ? f.value : std::string_view());
        if (!value) continue;
        headers.push(std::move(*name), std::move(*value));
    }

    // Whatever is not HTTP/1.0 is handled as 1.1.
    const http::HttpVersion version = head.version() == engine::HttpVersion::Http10
                                                ? http::HttpVersion::Http10
                                                : http::HttpVersion::Http11;
    return http::RequestHead{std::move(*method), std::move(*target), std::move(headers),
                                   version};
}

Result<void, ServiceError> validate_request_policy(const http::RequestHead& head) {
    if (!forbids_body(head.method.as_str())) return {};
    if (head.headers.contains("transfer-encoding"))
        return err(ServiceError::rejected(400, "transfer-encoding not allowed for this method"));
    const auto* length = head.headers.get_first("content-length");
    if (!length) return {};
    // Spaces around the number do not matter: a GET with a length of 0 passes, one with " 5" is
    // refused.
    auto n = util::parse_unsigned_decimal(util::trim_white_space(length->as_str()));
    if (n && *n != 0)
        return err(ServiceError::rejected(400, "request body not allowed for this method"));
    return {};
}

// Only presence and number are looked at, not values, so two equal lengths such as 5 and 5 are
// refused too. Either case would leave it open where the body ends.
Result<void, ServiceError> validate_body_framing(const engine::HeaderMap& headers) {
    const std::size_t lengths = headers.count("content-length");
    if (headers.contains("transfer-encoding") && lengths > 0)
        return err(ServiceError::rejected(400, "conflicting Transfer-Encoding and Content-Length"));
    if (lengths >= 2) return err(ServiceError::rejected(400, "duplicate Content-Length headers"));
    return {};
}

BodyPolicy select_body_policy(RequestBodyMode mode, std::uint64_t service_limit,
                              std::uint64_t server_limit) noexcept {
    // With a service limit of 8192 and a server limit of 4096, the policy carries 4096.
    // RuntimeConfig sets the server limit to 0 by default, so bodies are rejected until it is
    // raised.
    const std::uint64_t limit = service_limit < server_limit ? service_limit : server_limit;
    if (limit == 0) return BodyPolicy::reject();
    switch (mode) {
        case RequestBodyMode::Buffer: return BodyPolicy{BodyPolicy::Kind::Buffer, limit};
        case RequestBodyMode::Stream: return BodyPolicy{BodyPolicy::Kind::Stream, limit};
        case RequestBodyMode::Reject: break;
    }
    return BodyPolicy::reject();
}

// Absent and unreadable look the same to the caller. A second value is not noticed here;
// validate_body_framing is what refuses it.
std::optional<std::uint64_t> parse_declared_length(const engine::HeaderMap& headers) noexcept {
    auto value = headers.first("content-length");
    if (!value || !is_text(*value)) return std::nullopt;
    return util::parse_unsigned_decimal(*value);
}

http::wire::Response body_error_to_response(const http::RequestBodyError& error,
                                        const http::Method& method) {
    using E = http::RequestBodyError;
    const bool is_head = method.as_str() == "HEAD";
    std::uint16_t status = 500;
    bool close = false;
    // The connection is closed where the rest of the body may be unread or its end unknown, since
    // the next request could not be found reliably. Code 2, for example, gives 413 with
    // connection: close, while code 8 gives 499 without it.
    switch (error.code()) {
        case 0: status = 400; close = true; break;  // RejectedByPolicy
        case 1:                                     // DeclaredTooLarge
        case 2: status = 413; close = true; break;  // LimitExceeded
        case 3: status = 408; close = true; break;  // Timeout
        case 4:                                     // PrematureEof
        case 5:                                     // LengthMismatch
        case 6: status = 400; close = true; break;  // InvalidChunkFraming
        case 7:                                     // Cancelled
        case 8: status = 499; break;                // ClientDisconnected
        default: status = 500; break;               // AlreadyConsumed, MixedMode, Transport
    }
    // Codes 0 to 8 are named above and the default takes 9 to 11. Adding a case stops the build
    // here until the switch has been looked at.
    static_assert(std::variant_size_v<E::Case> == 12);
    // 499 has no text of its own: it carries the 500 text.
    const std::string_view text = http::canonical::error_text(status == 499 ? 500 : status);
    http::wire::Response out = static_files::response::canonical_error(status, text, is_head);
    if (close) out.set("connection", "close");
    return out;
}

std::unique_ptr<engine::IncomingBody> wrap_incoming_body(std::shared_ptr<engine::IncomingBody> body,
                                                        std::shared_ptr<bool> framing_fault) {
    return std::make_unique<WrappedBody>(std::move(body), std::move(framing_fault));
}

}  // namespace corvane::server
