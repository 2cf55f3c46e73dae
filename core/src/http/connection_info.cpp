/*
 * Turns address text into a 16-byte array with port, scope and family, and prints it back. parse
 * splits the host from the port and hands the host to from_ip, which strips a zone, picks the
 * family and finishes through v4 or v6. A step that fails gives nullopt with no detail. to_string
 * puts brackets around a v6 address, the form parse demands.
 */
#include "http/connection_info.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvane::http {

namespace {

// The digit test refuses signs, spaces and empty text; from_chars then refuses what does not fit
// T. For a 16-bit port "65536" gives nullopt, while "00080" gives 80.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept {
    SocketAddr a;
    // Fills only the first four bytes. The other twelve stay zero from the member initialiser, so
    // the defaulted operator== compares two v4 addresses correctly.
    std::copy(octets.begin(), octets.end(), a.octets_.begin());
    a.port_ = port;
    a.family_ = Family::V4;
    return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                          std::uint32_t scope_id) noexcept {
    SocketAddr a;
    a.octets_ = octets;
    a.port_ = port;
    a.scope_id_ = scope_id;
    a.family_ = Family::V6;
    return a;
}

std::optional<SocketAddr> SocketAddr::from_ip(std::string_view ip, std::uint16_t port) {
    // inet_pton needs a NUL-terminated text; an embedded NUL is never an address.
    if (ip.empty() || ip.size() > 64 || ip.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::uint32_t scope = 0;
    std::string text(ip);
    // The zone must be a decimal number: "fe80::1%3" gives scope 3 and leaves "fe80::1" for
    // inet_pton, while an interface name as in "fe80::1%eth0" is refused.
    if (auto pct = text.find('%'); pct != std::string::npos) {
        auto parsed = parse_decimal<std::uint32_t>(std::string_view(text).substr(pct + 1));
        if (!parsed) return std::nullopt;
        scope = *parsed;
        text.resize(pct);
        if (text.find(':') == std::string::npos) return std::nullopt;
    }
    std::array<std::uint8_t, 4> v4bytes{};
    if (scope == 0 && text.find(':') == std::string::npos &&
        ::inet_pton(AF_INET, text.c_str(), v4bytes.data()) == 1)
        return SocketAddr::v4(v4bytes, port);
    std::array<std::uint8_t, 16> v6bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), v6bytes.data()) == 1)
        return SocketAddr::v6(v6bytes, port, scope);
    return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The size test must come before the index, since "[::1]" has nothing after the bracket to
        // read.
        if (close == std::string_view::npos || close + 1 >= text.size() ||
            text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // An unbracketed v6 address is ambiguous with its port.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto port = parse_decimal<std::uint16_t>(port_text);
    if (!port) return std::nullopt;
    return from_ip(host, *port);
}

bool SocketAddr::is_unspecified() const noexcept {
    const std::size_t n = is_v4() ? 4 : 16;
    return std::all_of(octets_.begin(), octets_.begin() + n, [](std::uint8_t b) { return b == 0; });
}

std::string SocketAddr::ip_string() const {
    // INET6_ADDRSTRLEN has room for the longest text of either family with its NUL.
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4()) {
        ::inet_ntop(AF_INET, octets_.data(), buf, sizeof buf);
        return buf;
    }
    ::inet_ntop(AF_INET6, octets_.data(), buf, sizeof buf);
    std::string out(buf);
    // Scope 0 stands for no zone, so "fe80::1%0" is printed back as "fe80::1".
    if (scope_id_ != 0) out += fmt::format("%{}", scope_id_);
    return out;
}

std::string SocketAddr::to_string() const {
    if (is_v4()) return fmt::format("{}:{}", ip_string(), port_);
    return fmt::format("[{}]:{}", ip_string(), port_);
}

std::string_view scheme_name(Scheme s) noexcept {
    return s == Scheme::Https ? std::string_view("https") : std::string_view("http");
}

}  // namespace corvane::http
