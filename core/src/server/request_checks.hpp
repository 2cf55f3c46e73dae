#pragma once
// The synchronous steps a request of a server with a service goes through before the
// service sees it: conversion of the engine's head, two header checks that refuse
// forbidden or ambiguous body framing before any body byte is read, the choice of the
// body policy, the declared length, the answer to a failed body read, and the adapter
// from the engine's body to what a RequestBody reads. Nothing here logs or counts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/incoming_body.hpp"
#include "http/message.hpp"
#include "engine/request_head.hpp"
#include "http/method.hpp"
#include "http/request_body_error.hpp"
#include "http/request_head.hpp"
#include "server/service.hpp"
#include "util/result.hpp"

namespace corvane::server {

// The per-request body decision; Buffer and Stream carry the effective limit (never 0).
struct BodyPolicy {
    enum class Kind : std::uint8_t { Reject = 0, Buffer = 1, Stream = 2 };
    Kind kind = Kind::Reject;
    std::uint64_t limit = 0;

    static BodyPolicy reject() noexcept { return {}; }
    friend bool operator==(const BodyPolicy&, const BodyPolicy&) = default;
};

// ServiceError::Rejected 400 "invalid request target: {}" for a target that is not
// origin form. Values with a byte other than visible ASCII, space or tab arrive
// empty; a name the header block refuses is left out.
Result<http::RequestHead, ServiceError> convert_request_head(const engine::RequestHead& head);

// GET, HEAD, TRACE, DELETE and OPTIONS (exactly these texts) must not carry a body:
// any transfer-encoding, or a content-length that reads as a number other than 0.
Result<void, ServiceError> validate_request_policy(const http::RequestHead& head);

// Transfer-encoding together with content-length, or two content-length fields.
Result<void, ServiceError> validate_body_framing(const engine::HeaderMap& headers);

// The smaller limit applies; a limit of 0 turns every mode into Reject.
BodyPolicy select_body_policy(RequestBodyMode mode, std::uint64_t service_limit,
                              std::uint64_t server_limit) noexcept;

// The first content-length value as an unsigned decimal ("+" allowed, no whitespace);
// nullopt when absent or unreadable.
std::optional<std::uint64_t> parse_declared_length(const engine::HeaderMap& headers) noexcept;

// The plain answer to a failed body read; framing and size faults and timeouts also
// close the connection.
http::wire::Response body_error_to_response(const http::RequestBodyError& error,
                                        const http::Method& method);

// The engine's body as a RequestBody reads it. The engine already drops trailers and
// hands data chunks over without copying. When given, `framing_fault` is set once the
// engine fails the body for malformed framing (a RequestBody reports that failure as
// a transport error, which alone cannot tell the client's fault from ours).
std::unique_ptr<engine::IncomingBody> wrap_incoming_body(std::shared_ptr<engine::IncomingBody> body,
                                                        std::shared_ptr<bool> framing_fault = nullptr);

}  // namespace corvane::server
