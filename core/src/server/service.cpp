/*
 * Turns the outcome of a service call into something the caller can act on: it puts a deadline
 * around the call, and renders a failure as message text or as a ready HTTP answer. The error's
 * kind picks the branch in both renderings, and the detail text it carries goes into the message
 * but not into the response.
 */
#include "server/service.hpp"

#include "http/canonical.hpp"
#include "static_files/response.hpp"

namespace corvane::server {

// Not a coroutine itself: the request moves into the call's task at once, and the caller awaits
// the wrapped task.
Task<Result<ServiceResult, runtime::TimedOut>> Service::call_until(server::Request request,
                                                                  runtime::Deadline deadline) {
    return runtime::with_deadline(deadline, call(std::move(request)));
}

std::string_view request_body_mode_name(RequestBodyMode m) noexcept {
    switch (m) {
        case RequestBodyMode::Reject: return "reject";
        case RequestBodyMode::Buffer: return "buffer";
        case RequestBodyMode::Stream: return "stream";
    }
    // Reached only by a value outside the enumerators, which then reads as the mode that delivers
    // no body.
    return "reject";
}

std::string ServiceError::message() const {
    switch (kind_) {
        case Kind::Internal: return fmt::format("internal error: {}", text_);
        case Kind::Rejected: return fmt::format("rejected ({}): {}", status_, text_);
        case Kind::Panicked: return fmt::format("handler panicked: {}", text_);
        case Kind::Timeout: return fmt::format("handler timeout: {}", text_);
    }
    return fmt::format("internal error: {}", text_);
}

http::wire::Response ServiceError::to_response() const {
    switch (kind_) {
        case Kind::Rejected: {
            // An interim (1xx) status would leave the peer waiting for a final answer.
            const bool final_status = status_ >= 200 && status_ <= 999;
            // A rejection with 101 becomes 500, while 418 stays 418 but carries the text of 500.
            const std::uint16_t status = final_status ? status_ : 500;
            // Only these statuses answer with their own text; any other with the 500 one.
            std::uint16_t text_of = 500;
            switch (status) {
                case 400: case 403: case 404: case 405: case 503: text_of = status; break;
                default: break;
            }
            return static_files::response::canonical_error(
                status, http::canonical::error_text(text_of), false);
        }
        case Kind::Timeout:
            return static_files::response::canonical_error(504, http::canonical::error_text(504),
                                                           false);
        case Kind::Internal:
        case Kind::Panicked: break;
    }
    return static_files::response::internal_error();
}

}  // namespace corvane::server
