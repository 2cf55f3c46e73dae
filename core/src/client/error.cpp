/*
 * Builds ClientError values and turns them into text. Each factory fixes the kind and fills only
 * the payload that kind needs, leaving the other fields at their defaults. message() later
 * switches on the kind to choose which of those fields to print, so a factory and its case there
 * have to agree on where the payload is kept.
 */
#include "client/error.hpp"

#include <fmt/format.h>

namespace corvane::client {

// Returns views of string literals, so the result stays valid for the life of the program.
std::string_view client_error_kind_name(ClientErrorKind kind) noexcept {
    switch (kind) {
        case ClientErrorKind::InvalidUrl: return "InvalidUrl";
        case ClientErrorKind::UnsupportedScheme: return "UnsupportedScheme";
        case ClientErrorKind::MissingHost: return "MissingHost";
        case ClientErrorKind::InvalidHeader: return "InvalidHeader";
        case ClientErrorKind::BodyTooLarge: return "BodyTooLarge";
        case ClientErrorKind::Timeout: return "Timeout";
        case ClientErrorKind::DnsError: return "DnsError";
        case ClientErrorKind::ConnectError: return "ConnectError";
        case ClientErrorKind::TlsError: return "TlsError";
        case ClientErrorKind::ProtocolError: return "ProtocolError";
        case ClientErrorKind::ResponseBodyTooLarge: return "ResponseBodyTooLarge";
        case ClientErrorKind::Io: return "Io";
    }
    // Reached only by a value outside the enumerators, such as 12 cast to the type. With no
    // default label, compilers can warn when a new kind lacks a case.
    return "Io";
}

ClientError ClientError::invalid_url(std::string reason) {
    return {ClientErrorKind::InvalidUrl, std::move(reason)};
}
// The scheme goes into the same text field as the reasons, so reason() returns it too.
ClientError ClientError::unsupported_scheme(std::string scheme) {
    return {ClientErrorKind::UnsupportedScheme, std::move(scheme)};
}
ClientError ClientError::missing_host() { return {ClientErrorKind::MissingHost, {}}; }
ClientError ClientError::invalid_header(std::string reason) {
    return {ClientErrorKind::InvalidHeader, std::move(reason)};
}
// Keeps the counts as numbers and leaves the text empty. With limit 10 and actual 12, message()
// gives "request body too large: 12 bytes (limit: 10)".
ClientError ClientError::body_too_large(std::uint64_t limit, std::uint64_t actual) {
    ClientError e{ClientErrorKind::BodyTooLarge, {}};
    e.limit_ = limit;
    e.actual_ = actual;
    return e;
}
ClientError ClientError::timeout(std::string reason) {
    return {ClientErrorKind::Timeout, std::move(reason)};
}
ClientError ClientError::dns_error(std::string reason) {
    return {ClientErrorKind::DnsError, std::move(reason)};
}
ClientError ClientError::connect_error(std::string reason) {
    return {ClientErrorKind::ConnectError, std::move(reason)};
}
ClientError ClientError::tls_error(std::string reason) {
    return {ClientErrorKind::TlsError, std::move(reason)};
}
ClientError ClientError::protocol_error(std::string reason) {
    return {ClientErrorKind::ProtocolError, std::move(reason)};
}
// Takes no actual size, so actual() stays 0 for this kind.
ClientError ClientError::response_body_too_large(std::uint64_t limit) {
    ClientError e{ClientErrorKind::ResponseBodyTooLarge, {}};
    e.limit_ = limit;
    return e;
}
ClientError ClientError::io(IoError error) {
    // The text has to be taken before the next line moves the error away. Both are kept: the text
    // for message(), the error itself for io_error().
    ClientError e{ClientErrorKind::Io, error.to_string()};
    e.io_ = std::move(error);
    return e;
}

// Formats the text anew on each call and stores nothing, so the returned string belongs to the
// caller.
std::string ClientError::message() const {
    switch (kind_) {
        case ClientErrorKind::InvalidUrl: return fmt::format("invalid URL: {}", text_);
        case ClientErrorKind::UnsupportedScheme: return fmt::format("unsupported scheme: {}", text_);
        case ClientErrorKind::MissingHost: return "missing host in URL";
        case ClientErrorKind::InvalidHeader: return fmt::format("invalid header: {}", text_);
        case ClientErrorKind::BodyTooLarge:
            return fmt::format("request body too large: {} bytes (limit: {})", actual_, limit_);
        case ClientErrorKind::Timeout: return fmt::format("timeout: {}", text_);
        case ClientErrorKind::DnsError: return fmt::format("DNS error: {}", text_);
        case ClientErrorKind::ConnectError: return fmt::format("connection error: {}", text_);
        case ClientErrorKind::TlsError: return fmt::format("TLS error: {}", text_);
        case ClientErrorKind::ProtocolError: return fmt::format("protocol error: {}", text_);
        case ClientErrorKind::ResponseBodyTooLarge:
            return fmt::format("response body too large: limit={}", limit_);
        case ClientErrorKind::Io: return fmt::format("I/O error: {}", text_);
    }
    // A kind outside the enumerators reads as an I/O error, matching the fallback in
    // client_error_kind_name().
    return fmt::format("I/O error: {}", text_);
}

}  // namespace corvane::client
