#pragma once
// Waiting for the first of two or three operations, and the timeout wrapper.
//
// race(a, b[, c]) starts the branches in an order chosen at random on every call,
// so that when several are ready at once none is preferred; the first to complete
// wins, the others are cancelled and awaited before race returns. Completing means
// returning or throwing: write branches with `tuple_awaitable` so that a failed
// operation (an EOF, say) completes its branch like any other result. A winner that
// threw has its exception rethrown; the losers' results and exceptions are dropped.
//
// Each branch runs as a coroutine of its own on the caller's executor; await races
// from tasks spawned by a Runtime (a task stays on its worker's one thread), so the
// branches and their cancellation stay on one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/asio.hpp"
#include "runtime/time.hpp"
#include "util/result.hpp"

namespace corvane::runtime {

// What a branch of type Task<T> contributes to the race's result.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// A fast per-thread generator; seeded once per thread.
std::uint32_t race_random() noexcept;

template <class... T>
struct RaceSlots {
    std::tuple<std::optional<RaceValue<T>>...> values;
};

template <std::size_t I, class T, class Slots>
Task<void> race_branch(Task<T> task, std::shared_ptr<Slots> slots) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        std::get<I>(slots->values).emplace();
    } else {
        std::get<I>(slots->values).emplace(co_await std::move(task));
    }
}

template <class Ops, std::size_t N, std::size_t... P>
auto make_group(Ops& ops, const std::array<std::size_t, N>& order, std::index_sequence<P...>) {
    return asio::experimental::make_parallel_group(std::move(ops[order[P]])...);
}

// Starts the branches in `order` (a permutation of 0..N-1) and returns the variant
// of the first to complete.
template <class... T, std::size_t... I>
Task<std::variant<RaceValue<T>...>> race_impl(bool shuffle, std::index_sequence<I...>,
                                               Task<T>... tasks) {
    constexpr std::size_t N = sizeof...(T);
    using Slots = RaceSlots<T...>;
    using Variant = std::variant<RaceValue<T>...>;

    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto slots = std::make_shared<Slots>();
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
    std::array<Op, N> ops{asio::co_spawn(ex, race_branch<I, T>(std::move(tasks), slots),
                                         asio::deferred)...};

    std::array<std::size_t, N> order{I...};
    if (shuffle) {
        for (std::size_t k = N - 1; k > 0; --k) {
            std::swap(order[k], order[race_random() % (k + 1)]);
        }
    }
    auto group = make_group(ops, order, std::make_index_sequence<N>{});
    auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto done = co_await std::move(wait);

    const std::size_t first = std::get<0>(done)[0];  // position in `order`
    const std::array<std::exception_ptr, N> errors{std::get<1 + I>(done)...};
    if (errors[first]) std::rethrow_exception(errors[first]);

    const std::size_t winner = order[first];
    std::optional<Variant> out;
    ((I == winner ? (void)out.emplace(std::in_place_index<I>,
                                      std::move(*std::get<I>(slots->values)))
                  : (void)0),
     ...);
    co_return std::move(*out);
}

}  // namespace detail

// The first of two operations; result.index() tells which.
template <class A, class B>
Task<std::variant<RaceValue<A>, RaceValue<B>>> race(Task<A> a, Task<B> b) {
    return detail::race_impl<A, B>(true, std::index_sequence_for<A, B>{}, std::move(a),
                                   std::move(b));
}

// The first of three operations; result.index() tells which.
template <class A, class B, class C>
Task<std::variant<RaceValue<A>, RaceValue<B>, RaceValue<C>>> race(Task<A> a, Task<B> b,
                                                                  Task<C> c) {
    return detail::race_impl<A, B, C>(true, std::index_sequence_for<A, B, C>{}, std::move(a),
                                      std::move(b), std::move(c));
}

namespace detail {

// What with_deadline's timer shares with the bounded task. The timer's handler may run
// after with_deadline has returned (a cancelled wait still completes), so it holds a
// reference of its own.
template <class T>
struct DeadlineState {
    asio::cancellation_signal signal;  // cancels the task
    std::optional<RaceValue<T>> value;  // the task's result
    bool settled = false;              // the task has ended
    bool fired = false;                // the deadline passed while it ran
};

// Runs `task` into the state, marking it settled once it has ended (the task and the
// timer run on the caller's executor, one at a time, so plain flags will do).
template <class T>
Task<void> settle(Task<T> task, std::shared_ptr<DeadlineState<T>> st) {
    struct Mark {
        bool& flag;
        ~Mark() { flag = true; }
    } mark{st->settled};
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        st->value.emplace();
    } else {
        st->value.emplace(co_await std::move(task));
    }
}

}  // namespace detail

// The timeout wrapper's error.
struct TimedOut {
    std::string_view message() const noexcept { return "deadline has elapsed"; }
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

// The task's result, or TimedOut when the deadline passes first (the task is then
// cancelled and awaited). The task is started before the timer is looked at, so a
// task that is ready at once wins even against a deadline already passed. With kNever
// no timer is set at all. One timer with a callback and one spawned coroutine per
// call: no race of two coroutines.
template <class T>
Task<Result<T, TimedOut>> with_deadline(Deadline deadline, Task<T> task) {
    if (deadline == kNever) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return Result<void, TimedOut>{};
        } else {
            co_return co_await std::move(task);
        }
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<detail::DeadlineState<T>>();
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([st](const boost::system::error_code& ec) {
        if (ec || st->settled) return;
        st->fired = true;
        st->signal.emit(asio::cancellation_type::terminal);
    });
    // A cancellation of the caller reaches the task too.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    CancellationForward forward(cs.slot(),
                                [st](asio::cancellation_type type) { st->signal.emit(type); });

    auto spawned = asio::co_spawn(ex, detail::settle<T>(std::move(task), st),
                                  asio::bind_cancellation_slot(st->signal.slot(), tuple_awaitable));
    auto [thrown] = co_await std::move(spawned);
    timer.cancel();
    if (st->fired) co_return err(TimedOut{});
    if (thrown) std::rethrow_exception(thrown);
    if constexpr (std::is_void_v<T>) {
        co_return Result<void, TimedOut>{};
    } else {
        co_return std::move(*st->value);
    }
}

// with_deadline(deadline_after(d), task): a duration beyond the clock never fires.
template <class T>
Task<Result<T, TimedOut>> with_timeout(Duration d, Task<T> task) {
    return with_deadline(deadline_after(d), std::move(task));
}

}  // namespace corvane::runtime
