#pragma once
// ClientError: every way a client request can fail, as twelve cases in a fixed order
// (the number is the case's position), each with a fixed message text.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/io_error.hpp"

namespace corvane::client {

enum class ClientErrorKind : std::uint8_t {
    InvalidUrl = 0,            // reason
    UnsupportedScheme = 1,     // scheme
    MissingHost = 2,           // no payload
    InvalidHeader = 3,         // reason
    BodyTooLarge = 4,          // limit, actual (produced by no operation)
    Timeout = 5,               // reason
    DnsError = 6,              // reason (produced by no operation)
    ConnectError = 7,          // reason
    TlsError = 8,              // reason
    ProtocolError = 9,         // reason
    ResponseBodyTooLarge = 10, // limit
    Io = 11,                   // the I/O error
};

inline constexpr std::size_t kClientErrorKindCount = 12;

// The case's name as written in code: "InvalidUrl", ..., "Io".
std::string_view client_error_kind_name(ClientErrorKind kind) noexcept;

class ClientError {
public:
    ClientError() = default;  // InvalidUrl with an empty reason; use the factories

    static ClientError invalid_url(std::string reason);
    static ClientError unsupported_scheme(std::string scheme);
    static ClientError missing_host();
    static ClientError invalid_header(std::string reason);
    static ClientError body_too_large(std::uint64_t limit, std::uint64_t actual);
    static ClientError timeout(std::string reason);
    static ClientError dns_error(std::string reason);
    static ClientError connect_error(std::string reason);
    static ClientError tls_error(std::string reason);
    static ClientError protocol_error(std::string reason);
    static ClientError response_body_too_large(std::uint64_t limit);
    static ClientError io(IoError error);

    ClientErrorKind kind() const noexcept { return kind_; }
    // The case number, 0 to 11.
    std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind_); }

    // The text payload: the reason, the scheme of UnsupportedScheme, or the I/O
    // error's text for Io; empty for MissingHost and the two size cases.
    const std::string& reason() const noexcept { return text_; }
    const std::string& scheme() const noexcept { return text_; }
    // The byte counts of BodyTooLarge (limit, actual) and ResponseBodyTooLarge (limit).
    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t actual() const noexcept { return actual_; }
    // The I/O error of Io (a default IoError for the other cases).
    const IoError& io_error() const noexcept { return io_; }

    // The case's message text, e.g. "invalid URL: empty URL".
    std::string message() const;

    friend bool operator==(const ClientError&, const ClientError&) = default;

private:
    ClientError(ClientErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    ClientErrorKind kind_ = ClientErrorKind::InvalidUrl;
    std::string text_;
    std::uint64_t limit_ = 0;
    std::uint64_t actual_ = 0;
    IoError io_;
};

}  // namespace corvane::client
