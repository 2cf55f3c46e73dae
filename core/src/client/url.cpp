#include "client/url.hpp"

#include <optional>

#include <fmt/format.h>

#include "util/whitespace.hpp"

namespace corvane::client {
namespace {

// ':' is allowed for the sake of bracketed literals; an unbracketed host has already been cut at
// its colon when this runs.
bool is_host_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == ':';
}

// An optional '+' then one or more ASCII digits, at most 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
    // "+80" reads as 80, while a lone "+" becomes empty and fails the next test, as does the empty
    // port of "h:".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value never exceeds 65535 * 10 + 9 = 655359 before the test
        // and cannot overflow 32 bits, however long the text is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

ClientError bad_port() { return ClientError::invalid_url("invalid port number"); }

}  // namespace

Result<ParsedUrl, ClientError> ParsedUrl::parse(std::string_view input) {
    const std::string_view text = util::trim_white_space(input);
    if (text.empty()) return err(ClientError::invalid_url("empty URL"));

    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) {
        return err(ClientError::invalid_url("missing scheme (expected http:// or https://)"));
    }
    const std::string_view scheme = text.substr(0, sep);
    ParsedUrl out;
    // The comparison is exact, so "HTTP" is reported as an unsupported scheme.
    if (scheme == "http") {
        out.is_https = false;
        out.port = 80;
    } else if (scheme == "https") {
        out.is_https = true;
        out.port = 443;
    } else {
        return err(ClientError::unsupported_scheme(std::string(scheme)));
    }

    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            return err(ClientError::invalid_url("URL contains control characters"));
        }
    }
    if (text.find(' ') != std::string_view::npos) {
        return err(ClientError::invalid_url("URL contains spaces"));
    }

    const std::string_view rest = text.substr(sep + 3);
    if (rest.find('@') != std::string_view::npos) {
        return err(ClientError::invalid_url("userinfo (user:pass@) not supported"));
    }

    const std::size_t slash = rest.find('/');
    // Without a slash the length is npos and substr takes all of rest; the '#' cut below relies on
    // the same behaviour.
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
    path = path.substr(0, path.find('#'));

    if (authority.empty()) return err(ClientError::missing_host());

    std::string_view host;
    if (authority.front() != '[') {
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            // With two colons and no brackets, as in "::1", nothing tells the port apart from the
            // address.
            if (authority.find(':', colon + 1) != std::string_view::npos) {
                return err(ClientError::invalid_url("IPv6 literals must be enclosed in brackets"));
            }
            // The port is tested before the host.
            auto port = parse_port(authority.substr(colon + 1));
            if (!port) return err(bad_port());
            out.port = *port;
            host = authority.substr(0, colon);
            if (host.empty()) return err(ClientError::missing_host());
        } else {
            host = authority;
        }
    } else {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return err(ClientError::invalid_url("unclosed bracket in IPv6 literal"));
        }
        // Position 0 holds '[', hence the start at 1 and the length close - 1: "[::1]:81" has
        // close at 4, giving host "::1" and after ":81".
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return err(ClientError::invalid_url("invalid characters after IPv6 bracket"));
            }
            auto port = parse_port(after.substr(1));
            if (!port) return err(bad_port());
            out.port = *port;
        }
        if (host.empty()) return err(ClientError::missing_host());
    }

    for (char c : host) {
        if (!is_host_char(c)) {
            return err(ClientError::invalid_url(fmt::format("invalid characters in host: {}", host)));
        }
    }

    out.host = std::string(host);
    out.path = std::string(path);
    return out;
}

std::string ParsedUrl::authority() const {
    const std::uint16_t default_port = is_https ? 443 : 80;
    // The host is stored without brackets, so they are put back here to keep its colons apart from
    // the port's: "::1" over http gives "[::1]:8080" on port 8080 and "[::1]" on port 80.
    std::string h = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
    if (port == default_port) return h;
    return fmt::format("{}:{}", h, port);
}

}  // namespace corvane::client
