#pragma once
// Client requests: the method byte, the header check and the builder that is the
// only way to make a ClientRequest. The core ClientConfig lives in config.hpp and is
// reachable from here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/config.hpp"
#include "client/error.hpp"
#include "client/url.hpp"
#include "util/result.hpp"

namespace corvane::client {

// The six client methods, numbered as the Python ClientMethod.
enum class ClientMethod : std::uint8_t { Get = 0, Head = 1, Post = 2, Put = 3, Delete = 4, Patch = 5 };

inline constexpr std::size_t kClientMethodCount = 6;

// The method byte as a method; nullopt above 5.
std::optional<ClientMethod> client_method_from_byte(std::uint8_t byte) noexcept;
// The request-line text: "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH".
std::string_view client_method_text(ClientMethod method) noexcept;
// The name in code: "Get", "Head", "Post", "Put", "Delete", "Patch".
std::string_view client_method_name(ClientMethod method) noexcept;

// Header name to value, keyed by the exact name text ("Host" and "host" are two
// entries). No order is kept.
using ClientHeaderMap = std::unordered_map<std::string, std::string>;

using ClientBody = std::vector<std::uint8_t>;

namespace request {

// The client's own header check: a non-empty RFC 9110 token name, a value without
// NUL, CR or LF. Failures are InvalidHeader with the reason.
Result<void, ClientError> validate_header(std::string_view name, std::string_view value);

}  // namespace request

// A request ready for the exchange; immutable once built.
class ClientRequest {
public:
    const ParsedUrl& url() const noexcept { return url_; }
    const std::optional<ClientBody>& body() const noexcept { return body_; }
    const ClientHeaderMap& headers() const noexcept { return headers_; }
    ClientMethod method() const noexcept { return method_; }

private:
    friend class ClientRequestBuilder;
    ClientRequest(ParsedUrl url, std::optional<ClientBody> body, ClientHeaderMap headers,
                  ClientMethod method)
        : url_(std::move(url)), body_(std::move(body)), headers_(std::move(headers)),
          method_(method) {}

    ParsedUrl url_;
    std::optional<ClientBody> body_;
    ClientHeaderMap headers_;
    ClientMethod method_;
};

// Checks each part as it is added. Usual order: construct, url, header (any number),
// body (at most once), build. A failed step leaves the builder to be dropped.
class ClientRequestBuilder {
public:
    explicit ClientRequestBuilder(ClientMethod method) noexcept : method_(method) {}

    // Parses the URL (ParsedUrl::parse); on success it replaces an earlier one, on
    // failure the parse error is returned unchanged.
    Result<void, ClientError> url(std::string_view text);
    // Checks the pair (request::validate_header) and stores it; the same exact name
    // again replaces the value.
    Result<void, ClientError> header(std::string_view name, std::string_view value);
    // Sets the body, replacing an earlier one; an empty vector is a present body.
    void body(ClientBody bytes);

    // InvalidUrl "URL not set" without a URL; ProtocolError "GET and HEAD requests
    // must not have a body" for Get or Head with a body (even an empty one).
    Result<ClientRequest, ClientError> build() &&;

private:
    std::optional<ParsedUrl> url_;
    std::optional<ClientBody> body_;
    ClientHeaderMap headers_;
    ClientMethod method_;
};

}  // namespace corvane::client
