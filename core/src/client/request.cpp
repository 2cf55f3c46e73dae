/*
 * Maps method bytes to enum values and text, and assembles a request from parts checked as they
 * arrive. A header pair is stored only after validate_header accepts it and a URL only once it has
 * parsed, so build() has just the rules that span several parts left to test. A failed step
 * returns a ClientError and leaves the parts stored so far untouched.
 */
#include "client/request.hpp"

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace corvane::client {

std::optional<ClientMethod> client_method_from_byte(std::uint8_t byte) noexcept {
    // The count is the first byte out of range: 5 casts to Patch, 6 gives nullopt. Without this
    // test the cast could make a value that none of the switches below handles.
    if (byte >= kClientMethodCount) return std::nullopt;
    return static_cast<ClientMethod>(byte);
}

std::string_view client_method_text(ClientMethod method) noexcept {
    switch (method) {
        case ClientMethod::Get: return "GET";
        case ClientMethod::Head: return "HEAD";
        case ClientMethod::Post: return "POST";
        case ClientMethod::Put: return "PUT";
        case ClientMethod::Delete: return "DELETE";
        case ClientMethod::Patch: return "PATCH";
    }
    return "GET";
}

std::string_view client_method_name(ClientMethod method) noexcept {
    switch (method) {
        case ClientMethod::Get: return "Get";
        case ClientMethod::Head: return "Head";
        case ClientMethod::Post: return "Post";
        case ClientMethod::Put: return "Put";
        case ClientMethod::Delete: return "Delete";
        case ClientMethod::Patch: return "Patch";
    }
    return "Get";
}

namespace request {

Result<void, ClientError> validate_header(std::string_view name, std::string_view value) {
    if (name.empty()) return err(ClientError::invalid_header("header name is empty"));
    for (char c : name) {
        // Widened as unsigned so that a byte above 0x7F is not negative where char is signed; the
        // message then shows it as two hex digits, a space as 0x20.
        const auto b = static_cast<unsigned char>(c);
        if (!util::ascii::is_token_char(b)) {
            return err(ClientError::invalid_header(
                fmt::format("invalid character in header name: {:#04x}", b)));
        }
    }
    if (value.find('\0') != std::string_view::npos) {
        return err(ClientError::invalid_header("header value contains null byte"));
    }
    // A line break inside a value would end the field early on the wire, and the rest would be
    // read as further header lines.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        return err(ClientError::invalid_header("header value contains CR or LF"));
    }
    return {};
}

}  // namespace request

Result<void, ClientError> ClientRequestBuilder::url(std::string_view text) {
    auto parsed = ParsedUrl::parse(text);
    if (!parsed) return err(std::move(parsed).error());
    url_ = std::move(parsed).value();
    return {};
}

Result<void, ClientError> ClientRequestBuilder::header(std::string_view name,
                                                       std::string_view value) {
    if (auto ok = request::validate_header(name, value); !ok) return ok;
    headers_.insert_or_assign(std::string(name), std::string(value));
    return {};
}

void ClientRequestBuilder::body(ClientBody bytes) { body_ = std::move(bytes); }

Result<ClientRequest, ClientError> ClientRequestBuilder::build() && {
    if (!url_) return err(ClientError::invalid_url("URL not set"));
    if ((method_ == ClientMethod::Get || method_ == ClientMethod::Head) && body_) {
        return err(ClientError::protocol_error("GET and HEAD requests must not have a body"));
    }
    // Moving out of url_ leaves the optional engaged with emptied contents, so a second build()
    // would still pass the URL test; a builder yields one request.
    return ClientRequest(std::move(*url_), std::move(body_), std::move(headers_), method_);
}

}  // namespace corvane::client
