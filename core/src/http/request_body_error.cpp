/*
 * Turns a stored failure into its text by visiting the variant with one lambda for each
 * alternative. Each lambda returns std::string, because std::visit needs one common result type.
 * There is no catch-all, so an alternative added to Case without a lambda here stops the build.
 */
#include "http/request_body_error.hpp"

#include <fmt/format.h>

namespace corvane::http {

namespace {

// Inherits the call operator of each lambda passed in and joins them into one overload set, from
// which std::visit picks by the type of the held alternative.
template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};
// Deduces the bases from the braced lambdas, whose types have no name to write out.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

using E = RequestBodyError;

}  // namespace

std::string RequestBodyError::message() const {
    return std::visit(
        Overload{
            [](const E::RejectedByPolicy&) -> std::string {
                return "request body rejected by policy";
            },
            [](const E::DeclaredTooLarge& c) -> std::string {
                return fmt::format("declared content-length {} exceeds limit {}", c.declared,
                                   c.limit);
            },
            [](const E::LimitExceeded& c) -> std::string {
                return fmt::format("body exceeded limit: received {} bytes, limit is {}",
                                   c.received, c.limit);
            },
            [](const E::Timeout&) -> std::string { return "body read timed out"; },
            [](const E::PrematureEof& c) -> std::string {
                // Tests whether a total is present, not whether it is nonzero. With 40 received
                // and 100 expected the text reads "received 40 of 100 expected bytes".
                if (c.expected) {
                    return fmt::format("premature EOF: received {} of {} expected bytes",
                                       c.received, *c.expected);
                }
                return fmt::format("premature EOF after {} bytes", c.received);
            },
            [](const E::LengthMismatch& c) -> std::string {
                return fmt::format("body length mismatch: declared {}, actual {}", c.declared,
                                   c.actual);
            },
            [](const E::InvalidChunkFraming& c) -> std::string {
                return fmt::format("invalid chunk framing: {}", c.detail);
            },
            [](const E::Cancelled&) -> std::string { return "body consumption cancelled"; },
            [](const E::ClientDisconnected&) -> std::string { return "client disconnected"; },
            [](const E::AlreadyConsumed&) -> std::string { return "body already consumed"; },
            [](const E::MixedMode&) -> std::string {
                return "mixed consumption mode: cannot switch between read_all and streaming";
            },
            [](const E::Transport& c) -> std::string {
                return fmt::format("transport error: {}", c.detail);
            },
        },
        case_);
}

}  // namespace corvane::http
