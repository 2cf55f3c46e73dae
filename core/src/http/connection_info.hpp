#pragma once
// The facts of the connection a request came on: the two socket addresses, the
// scheme and, on a TLS connection, what the handshake settled. Boost-free: the server
// converts its endpoints into SocketAddr.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/format.hpp"

namespace corvane::http {

// An IP address (v4 or v6) and a port.
class SocketAddr {
public:
    enum class Family : std::uint8_t { V4, V6 };

    // 0.0.0.0:0.
    SocketAddr() noexcept = default;
    static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept;
    static SocketAddr v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                         std::uint32_t scope_id = 0) noexcept;
    // "a.b.c.d:port" or "[v6]:port" (decimal port, 0 to 65535); nullopt otherwise.
    static std::optional<SocketAddr> parse(std::string_view text);
    // An IP address text (no port, no brackets) and a port; nullopt when the text is
    // not an address.
    static std::optional<SocketAddr> from_ip(std::string_view ip, std::uint16_t port);

    Family family() const noexcept { return family_; }
    bool is_v4() const noexcept { return family_ == Family::V4; }
    // The first 4 bytes for V4, all 16 for V6.
    const std::array<std::uint8_t, 16>& octets() const noexcept { return octets_; }
    std::uint16_t port() const noexcept { return port_; }
    std::uint32_t scope_id() const noexcept { return scope_id_; }
    // 0.0.0.0 or ::.
    bool is_unspecified() const noexcept;

    // The address alone: "127.0.0.1", "::1".
    std::string ip_string() const;
    // "127.0.0.1:8000", "[::1]:8000".
    std::string to_string() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

private:
    std::array<std::uint8_t, 16> octets_{};
    std::uint32_t scope_id_ = 0;
    std::uint16_t port_ = 0;
    Family family_ = Family::V4;
};

enum class Scheme : std::uint8_t { Http = 0, Https = 1 };

// "http" or "https".
std::string_view scheme_name(Scheme s) noexcept;

struct TlsInfo {
    std::optional<std::string> protocol_version;
    std::optional<std::string> server_name;
    friend bool operator==(const TlsInfo&, const TlsInfo&) = default;
};

struct ConnectionInfo {
    SocketAddr local_addr;
    SocketAddr remote_addr;
    Scheme scheme = Scheme::Http;
    std::optional<TlsInfo> tls;

    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

}  // namespace corvane::http

template <>
struct corvane::util::FormatAs<corvane::http::SocketAddr>
    : corvane::util::FormatBy<&corvane::http::SocketAddr::to_string> {};
