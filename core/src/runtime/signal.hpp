#pragma once
// Signals between tasks and threads: a broadcast without data of capacity 1 (the
// shutdown and terminal signals) and a watched boolean flag (the ready flag).
//
// Both waits are level-triggered and do not consume anything: once a receiver has
// seen a message (or the sender is gone) its recv() completes at once every time.
// That makes them safe to lose a race: a recv() that completed in a branch whose
// result was thrown away leaves the receiver exactly as ready as before. A cancelled
// wait throws system_error(operation_aborted), as Asio operations do.

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/asio.hpp"
#include "runtime/time.hpp"

namespace corvane::runtime {

namespace detail {
struct BroadcastState;
struct WatchState;
class LifeGate;
}  // namespace detail

// ----- broadcast ----------------------------------------------------------------

enum class BroadcastEvent : std::uint8_t {
    Message,  // a message was sent after this receiver subscribed
    Closed,   // the sender is gone and no such message was sent
};

class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver();

    // Completes once a message sent after subscribing exists, or the sender is gone.
    Task<BroadcastEvent> recv() const;
    // A new receiver that sees only messages sent from now on.
    BroadcastReceiver resubscribe() const;

private:
    friend class BroadcastSender;
    friend class BroadcastHook;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state, std::uint64_t seen);
    std::shared_ptr<detail::BroadcastState> state_;
    std::uint64_t seen_ = 0;
};

// A plain function called once for the first of a broadcast message (or the sender
// gone), for a wait that lasts as long as a connection and must cost nothing while it
// waits: no timer, no coroutine, no allocation. The call comes from the sender's thread
// with the channel's lock held (or at once from arm(), when the message is already
// there), so it may only hand work on (a post, a dispatch), never wait or touch the
// channel. Destroying the hook unlinks it; it is never called after that.
class BroadcastHook {
public:
    using Fn = void (*)(void* arg);

    explicit BroadcastHook(const BroadcastReceiver& receiver);
    BroadcastHook(const BroadcastHook&) = delete;
    BroadcastHook& operator=(const BroadcastHook&) = delete;
    ~BroadcastHook();

    // Calls fn(arg) once, at the first message sent after the receiver subscribed.
    // Once only: a hook is armed at most once.
    void arm(Fn fn, void* arg);

private:
    friend struct detail::BroadcastState;
    void fire_locked() noexcept;

    std::shared_ptr<detail::BroadcastState> state_;
    std::uint64_t seen_;
    // Of the runtime whose worker made the hook, so that a sender outside it never
    // calls into an io_context being torn down.
    detail::LifeGate* gate_;
    Fn fn_ = nullptr;
    void* arg_ = nullptr;
    BroadcastHook* prev_ = nullptr;
    BroadcastHook* next_ = nullptr;
    bool linked_ = false;
};

class BroadcastSender {
public:
    BroadcastSender();
    BroadcastSender(BroadcastSender&&) noexcept;
    BroadcastSender& operator=(BroadcastSender&&) noexcept;
    BroadcastSender(const BroadcastSender&) = delete;
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    // Dropping the sender closes the channel: waiting receivers see Closed.
    ~BroadcastSender();

    // Sends one message to every receiver that exists now. False when there is none
    // (the message is lost).
    bool send();
    BroadcastReceiver subscribe() const;
    std::size_t receiver_count() const;

private:
    void close();
    std::shared_ptr<detail::BroadcastState> state_;
};

// ----- watch flag ---------------------------------------------------------------

enum class WatchEvent : std::uint8_t {
    Changed,  // the flag was set since this receiver last marked it seen
    Closed,   // the sender is gone
};

class WatchReceiver {
public:
    // The current value; does not mark it seen.
    bool get() const;
    // The current value, marked seen.
    bool borrow_and_update();
    // Completes once the flag was set after the value this receiver last saw (at
    // subscription or borrow_and_update), or when the sender is gone.
    Task<WatchEvent> changed() const;

private:
    friend class WatchSender;
    WatchReceiver(std::shared_ptr<detail::WatchState> state, std::uint64_t seen);
    std::shared_ptr<detail::WatchState> state_;
    std::uint64_t seen_ = 0;
};

class WatchSender {
public:
    explicit WatchSender(bool initial = false);
    WatchSender(WatchSender&&) noexcept;
    WatchSender& operator=(WatchSender&&) noexcept;
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender();

    // Stores the value (whether or not anyone watches) and wakes every waiter.
    void set(bool value);
    bool get() const;
    WatchReceiver subscribe() const;

private:
    void close();
    std::shared_ptr<detail::WatchState> state_;
};

}  // namespace corvane::runtime
