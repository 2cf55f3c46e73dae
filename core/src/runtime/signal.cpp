/*
 * Wakes waiting tasks and hooks by advancing a counter in a shared, mutex-guarded state. A
 * receiver remembers a counter value and is ready once the shared counter has moved past it or the
 * sender has closed the channel, so nothing is queued per receiver. Senders change the state and
 * notify under one lock. Destroying or overwriting a sender closes its channel, while the state
 * lives on as long as a receiver, hook or pending wait refers to it.
 */
#include "runtime/signal.hpp"

#include <mutex>

#include "runtime/gate.hpp"
#include "runtime/wait_list.hpp"

namespace corvane::runtime {

namespace detail {

struct BroadcastState {
    std::mutex mutex;
    std::uint64_t sent = 0;  // messages sent so far
    std::size_t receivers = 0;
    bool closed = false;
    WaitList waiters;
    BroadcastHook* hooks = nullptr;  // armed hooks, not yet called

    // Mutex held: wakes every waiter and calls every hook.
    void notify_all();
};

// Waits compare the version, not the value, so setting the same value again still counts as a
// change: set(true) twice moves the version from 0 to 2.
struct WatchState {
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;  // bumped by every set
    bool closed = false;
    WaitList waiters;
};

namespace {

// The state is taken by value so that the coroutine frame keeps it alive even if the receiver is
// destroyed during the wait.
Task<BroadcastEvent> broadcast_recv(std::shared_ptr<BroadcastState> state,
                                    std::uint64_t seen) {
    BroadcastState& s = *state;
    auto ready = [&s, seen] { return s.sent > seen || s.closed; };
    co_await wait_until_ready(s.mutex, s.waiters, ready);
    std::lock_guard lock(s.mutex);
    // A message wins over closing: with seen 0, one send followed by the sender's end leaves sent
    // at 1, and the result is Message.
    co_return s.sent > seen ? BroadcastEvent::Message : BroadcastEvent::Closed;
}

Task<WatchEvent> watch_changed(std::shared_ptr<WatchState> state, std::uint64_t seen) {
    WatchState& s = *state;
    auto ready = [&s, seen] { return s.version != seen || s.closed; };
    co_await wait_until_ready(s.mutex, s.waiters, ready);
    std::lock_guard lock(s.mutex);
    co_return s.version != seen ? WatchEvent::Changed : WatchEvent::Closed;
}

}  // namespace
}  // namespace detail

// ----- broadcast ----------------------------------------------------------------

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state,
                                     std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
        // The temporary takes over the old channel and its destructor lowers that channel's
        // receiver count. Overwriting state_ directly would leave the count too high, and send()
        // would report success with nobody listening.
        BroadcastReceiver old(std::move(*this));
        state_ = std::move(other.state_);
        seen_ = other.seen_;
    }
    return *this;
}

BroadcastReceiver::~BroadcastReceiver() {
    // A moved-from receiver has no state and is not counted, so a move leaves the count unchanged.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
}

Task<BroadcastEvent> BroadcastReceiver::recv() const {
    return detail::broadcast_recv(state_, seen_);
}

BroadcastReceiver BroadcastReceiver::resubscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    // The count and the starting position are taken under one lock, so no send can fall between
    // them. With sent at 3, the new receiver waits for message 4.
    return BroadcastReceiver(state_, state_->sent);
}

// ----- broadcast hook -----------------------------------------------------------

BroadcastHook::BroadcastHook(const BroadcastReceiver& receiver)
    : state_(receiver.state_), seen_(receiver.seen_), gate_(detail::current_worker_gate()) {}

// Taking the channel's lock waits out a notify_all running on another thread, so the callback
// cannot start once this returns. For the same reason a callback must not destroy its own hook:
// the mutex is not recursive.
BroadcastHook::~BroadcastHook() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!linked_) return;
    if (prev_ != nullptr) prev_->next_ = next_;
    else state_->hooks = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
}

void BroadcastHook::arm(Fn fn, void* arg) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // fn_ stays set after the call, which is what makes a second arm() do nothing.
    if (fn_ != nullptr) return;
    fn_ = fn;
    arg_ = arg;
    // Checked under the lock that also guards linking, so a message sent since the receiver
    // subscribed is either seen here or finds the hook in the list.
    if (state_->sent > seen_ || state_->closed) {
        fire_locked();
        return;
    }
    next_ = state_->hooks;
    if (next_ != nullptr) next_->prev_ = this;
    state_->hooks = this;
    linked_ = true;
}

void BroadcastHook::fire_locked() noexcept {
    // Without a gate the call is made directly. With one, a refused enter() drops the call for
    // good, as the hook is no longer linked, or never was.
    if (gate_ == nullptr) {
        fn_(arg_);
    } else if (gate_->enter()) {
        fn_(arg_);
        gate_->leave();
    }
}

void detail::BroadcastState::notify_all() {
    waiters.wake_all(0);
    while (BroadcastHook* h = hooks) {
        // Each hook is fully unlinked before its call, so its destructor later leaves the list
        // alone and no hook is called twice.
        hooks = h->next_;
        if (hooks != nullptr) hooks->prev_ = nullptr;
        h->linked_ = false;
        h->prev_ = h->next_ = nullptr;
        h->fire_locked();
    }
}

BroadcastSender::BroadcastSender() : state_(std::make_shared<detail::BroadcastState>()) {}

BroadcastSender::BroadcastSender(BroadcastSender&& other) noexcept
    : state_(std::move(other.state_)) {}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
        // Receivers of the channel being replaced see Closed instead of waiting for a sender that
        // no longer exists.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

BroadcastSender::~BroadcastSender() { close(); }

void BroadcastSender::close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->notify_all();
}

bool BroadcastSender::send() {
    std::lock_guard lock(state_->mutex);
    // Without receivers the counter stays put. Later subscribers start at the current count, so
    // they would not see this message in any case.
    if (state_->receivers == 0) return false;
    ++state_->sent;
    state_->notify_all();
    return true;
}

BroadcastReceiver BroadcastSender::subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver(state_, state_->sent);
}

std::size_t BroadcastSender::receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
}

// ----- watch flag ---------------------------------------------------------------

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchState> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {}

bool WatchReceiver::get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

bool WatchReceiver::borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    // Version and value are read under one lock. If a set() could slip between them, its value
    // might be marked seen without having been returned.
    seen_ = state_->version;
    return state_->value;
}

Task<WatchEvent> WatchReceiver::changed() const { return detail::watch_changed(state_, seen_); }

WatchSender::WatchSender(bool initial) : state_(std::make_shared<detail::WatchState>()) {
    // The version stays 0, so the initial value is not reported as a change. No lock is needed, as
    // nobody shares the state yet.
    state_->value = initial;
}

WatchSender::WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

WatchSender::~WatchSender() { close(); }

void WatchSender::close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // The value and version are left alone, so receivers can still read the last value, and an
    // unseen set is still reported as Changed.
    state_->closed = true;
    state_->waiters.wake_all(0);
}

void WatchSender::set(bool value) {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    ++state_->version;
    state_->waiters.wake_all(0);
}

bool WatchSender::get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

WatchReceiver WatchSender::subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver(state_, state_->version);
}

}  // namespace corvane::runtime
