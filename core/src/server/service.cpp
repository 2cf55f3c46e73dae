#include "server/service.hpp"

#include "static_files/response.hpp"

namespace corvane::server {

std::string_view request_body_mode_name(RequestBodyMode m) noexcept {
    switch (m) {
        case RequestBodyMode::Reject: return "reject";
        case RequestBodyMode::Buffer: return "buffer";
        case RequestBodyMode::Stream: return "stream";
    }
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
            const std::uint16_t status = final_status ? status_ : 500;
            std::string_view text = "500 Internal Server Error\n";
            switch (status) {
                case 400: text = "400 Bad Request\n"; break;
                case 403: text = "403 Forbidden\n"; break;
                case 404: text = "404 Not Found\n"; break;
                case 405: text = "405 Method Not Allowed\n"; break;
                case 503: text = "503 Service Unavailable\n"; break;
                default: break;
            }
            return static_files::response::canonical_error(status, text, false);
        }
        case Kind::Timeout: return static_files::response::canonical_error(504, "504 Gateway Timeout\n", false);
        case Kind::Internal:
        case Kind::Panicked: break;
    }
    return static_files::response::internal_error();
}

}  // namespace corvane::server
