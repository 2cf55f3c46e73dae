/*
 * Converts TCP addresses between Asio's form and the server's own, in both directions and with the
 * IPv6 scope kept, and turns Asio error codes into I/O errors.
 */
#include "server/net.hpp"

#include <algorithm>

namespace corvane::server::net {

asio::ip::tcp::endpoint to_endpoint(const http::SocketAddr& addr) {
    if (addr.is_v4()) {
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(addr.octets().begin(), 4, b.begin());
        return {asio::ip::address_v4(b), addr.port()};
    }
    asio::ip::address_v6::bytes_type b{};
    std::copy_n(addr.octets().begin(), 16, b.begin());
    return {asio::ip::address_v6(b, addr.scope_id()), addr.port()};
}

http::SocketAddr from_endpoint(const asio::ip::tcp::endpoint& ep) {
    const auto a = ep.address();
    if (a.is_v4()) return http::SocketAddr::v4(a.to_v4().to_bytes(), ep.port());
    const auto v6 = a.to_v6();
    return http::SocketAddr::v6(v6.to_bytes(), ep.port(),
                                      static_cast<std::uint32_t>(v6.scope_id()));
}

IoError io_error_from(const boost::system::error_code& ec) {
    // Numbers of other categories are not errno values: Asio's end-of-file code is 2, which as an
    // errno would read as a missing file.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return IoError::from_errno(ec.value());
    return IoError::custom(IoErrorKind::Other, ec.message());
}

}  // namespace corvane::server::net
