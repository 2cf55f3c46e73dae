#pragma once
// The one place that pulls in Boost.Asio for the core. Asio and Beast are compiled
// once (runtime/boost_impl.cpp); everything else includes this header.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace corvane {
namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// Completion token for awaiting an operation without exceptions: the result arrives
// as a tuple whose first element is the error code. Races use it so that a branch
// that fails still ends the race.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace corvane
