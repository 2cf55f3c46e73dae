#pragma once
// Conversions between Asio's TCP endpoints and errors and our own types.

#include <boost/system/error_code.hpp>

#include "http/connection_info.hpp"
#include "runtime/asio.hpp"
#include "util/io_error.hpp"

namespace corvane::server::net {

asio::ip::tcp::endpoint to_endpoint(const http::SocketAddr& addr);
http::SocketAddr from_endpoint(const asio::ip::tcp::endpoint& ep);

// An error reported by the operating system keeps its code (and so its text, "...
// (os error N)"); any other becomes an Other error with Asio's message.
IoError io_error_from(const boost::system::error_code& ec);

}  // namespace corvane::server::net
