#pragma once
// The one place that pulls in Boost.Asio for the core. Asio and Beast are compiled
// once (runtime/boost_impl.cpp); everything else includes this header.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvane {
namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
}  // namespace corvane
