/*
 * Turns server errors and end results into display text. Most kinds pair a fixed phrase with their
 * payload, which is the I/O error for Bind and Accept and the stored text for the others.
 */
#include "server/errors.hpp"

namespace corvane::server {

std::string ServerError::message() const {
    switch (kind_) {
        case Kind::Bind: return fmt::format("failed to bind: {}", io_.to_string());
        case Kind::Config: return fmt::format("configuration error: {}", text_);
        case Kind::AlreadyStarted: return "server already started";
        case Kind::NotStarted: return "server not started";
        case Kind::Accept: return fmt::format("accept error: {}", io_.to_string());
        case Kind::TlsSetup: return fmt::format("TLS setup error: {}", text_);
        case Kind::Transport: return fmt::format("transport error: {}", text_);
        case Kind::ShutdownTimedOut: return "graceful shutdown timed out";
        case Kind::Startup: return fmt::format("startup error: {}", text_);
        case Kind::TerminalRuntime: return fmt::format("terminal runtime error: {}", text_);
    }
    // Reached only when kind_ holds a value outside the enumeration, so every path returns a
    // string. A default-constructed error is a Config with empty text and takes the Config case
    // above.
    return fmt::format("configuration error: {}", text_);
}

std::string_view shutdown_result_name(ShutdownResult r) noexcept {
    switch (r) {
        case ShutdownResult::Clean: return "Clean";
        case ShutdownResult::Timeout: return "Timeout";
        case ShutdownResult::Forced: return "Forced";
    }
    return "Clean";
}

}  // namespace corvane::server
