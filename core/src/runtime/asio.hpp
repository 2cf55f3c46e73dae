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

namespace runtime {

// Hands the cancellation of an awaiting coroutine (its `slot`) on to `fn` for as long
// as it lives. A caller awaiting without a slot (a detached spawn) has none to hand on.
class CancellationForward {
public:
    template <class Fn>
    CancellationForward(asio::cancellation_slot slot, Fn fn) : slot_(slot) {
        if (slot_.is_connected()) slot_.assign(std::move(fn));
    }
    CancellationForward(const CancellationForward&) = delete;
    CancellationForward& operator=(const CancellationForward&) = delete;
    ~CancellationForward() {
        if (slot_.is_connected()) slot_.clear();
    }

private:
    asio::cancellation_slot slot_;
};

}  // namespace runtime
}  // namespace corvane
