#pragma once
// Parking of coroutines for the synchronisation primitives of this layer.
//
// A parked coroutine waits on an Asio timer of its own, so the suspended coroutine is
// owned by the io_context like any other pending operation: a disposed runtime drops
// it, and cancellation through the coroutine's cancellation slot works as for any
// timer wait. A waker on any thread sets the waiter's flag and cancels the timer while
// holding the primitive's mutex; the timer is armed under that same mutex, so a wake
// can never slip in between "decided to wait" and "waiting".
//
// The waiter lives in the waiting coroutine's frame and is linked into the primitive's
// WaitList only while it waits; the frame unlinks it (under the mutex) before the timer
// is destroyed, so a waker never touches a dead timer. A waker that is not a worker
// reaches the timer through the runtime's gate (runtime/gate.hpp), so it never races
// with the disposal of the io_context.

#include <cstddef>
#include <mutex>

#include "runtime/asio.hpp"
#include "runtime/gate.hpp"
#include "runtime/time.hpp"

namespace corvane::runtime::detail {

enum class ParkResult { Woken, Expired };

class Waiter {
public:
    // `expiry` bounds the wait: when it passes the park ends as timed out.
    explicit Waiter(const asio::any_io_executor& ex, Deadline expiry = kNever);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // With the owner's mutex held: mark woken and end the wait if it is armed.
    void wake_locked();
    // With the owner's mutex held.
    bool woken_locked() const noexcept { return woken_; }
    bool linked_locked() const noexcept { return linked_; }

    // What a primitive records for the waiter when it wakes it (primitive-specific).
    int outcome = 0;

    // With the owner's mutex held, for a waiter driven by a callback instead of a
    // coroutine: waits again (woken cleared) until `expiry`, calling `handler` when the
    // wait ends, whether by a wake, the expiry or a cancel.
    template <class Handler>
    void arm_locked(Deadline expiry, Handler&& handler) {
        woken_ = false;
        timer_.expires_at(expiry);
        armed_ = true;
        timer_.async_wait(std::forward<Handler>(handler));
    }
    // With the owner's mutex held: the wait has ended (in its handler).
    void disarm_locked() noexcept { armed_ = false; }
    // With the owner's mutex held: ends an armed wait without waking it.
    void cancel_locked() {
        if (armed_) timer_.cancel();
    }

private:
    friend class WaitList;
    template <class Register>
    friend Task<ParkResult> park(Waiter& waiter, std::mutex& m, Register& reg);

    asio::steady_timer timer_;
    LifeGate* gate_;  // of the runtime the waiting coroutine runs on (null outside one)
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool linked_ = false;
    bool woken_ = false;
    bool armed_ = false;
};

// Intrusive FIFO of waiters; every operation needs the owner's mutex.
class WaitList {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }
    void push_back(Waiter& w) noexcept;
    Waiter* pop_front() noexcept;
    void remove(Waiter& w) noexcept;
    // Unlinks and wakes every waiter, setting `outcome` on each.
    void wake_all(int outcome);

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t size_ = 0;
};

// Suspends the calling coroutine on `waiter`. `reg()` runs with `m` held; it returns
// false when there is nothing to wait for (the park then completes at once as Woken),
// or links the waiter where a waker will find it and returns true. A wake that races
// with expiry or cancellation wins: Woken is reported whenever the flag was set.
// Cancellation otherwise ends the park as it ends any Asio operation awaited with
// use_awaitable: by throwing system_error(operation_aborted). The caller unlinks the
// waiter under `m` on every outcome but Woken (a guard does it on the throw).
template <class Register>
Task<ParkResult> park(Waiter& waiter, std::mutex& m, Register& reg) {
    auto initiate = [&waiter, &m, &reg](auto handler) {
        std::unique_lock lock(m);
        if (!reg()) {
            waiter.woken_ = true;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler, waiter.timer_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable {
                std::move(h)(boost::system::error_code{});
            });
            return;
        }
        waiter.armed_ = true;
        waiter.timer_.async_wait(std::move(handler));
    };
    auto op = asio::async_initiate<decltype(tuple_awaitable),
                                   void(boost::system::error_code)>(initiate,
                                                                    tuple_awaitable);
    auto [ec] = co_await std::move(op);
    std::lock_guard lock(m);
    waiter.armed_ = false;
    if (waiter.woken_) co_return ParkResult::Woken;
    if (ec) throw boost::system::system_error(ec);  // cancelled
    co_return ParkResult::Expired;
}

// Unlinks a waiter (if still linked) when the waiting frame ends, however it ends.
class LinkGuard {
public:
    LinkGuard(std::mutex& m, WaitList& list, Waiter& w) : m_(m), list_(list), w_(w) {}
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;
    ~LinkGuard() {
        std::lock_guard lock(m_);
        list_.remove(w_);
    }

private:
    std::mutex& m_;
    WaitList& list_;
    Waiter& w_;
};

// Waits until `ready()` (evaluated with `m` held) holds; wakers call wake_all on
// `list` after changing what `ready` reads. True once it holds, false when `expiry`
// passed first; cancellation throws (see park).
template <class Ready>
Task<bool> wait_until_ready(std::mutex& m, WaitList& list, Ready ready,
                            Deadline expiry = kNever) {
    {
        std::lock_guard lock(m);
        if (ready()) co_return true;
    }
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Waiter w(ex, expiry);
        LinkGuard guard(m, list, w);
        auto reg = [&]() -> bool {
            if (ready()) return false;
            list.push_back(w);
            return true;
        };
        ParkResult r = co_await park(w, m, reg);
        {
            std::lock_guard lock(m);
            if (ready()) co_return true;
        }
        if (r != ParkResult::Woken) co_return false;
    }
}

}  // namespace corvane::runtime::detail
