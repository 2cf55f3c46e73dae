/*
 * Wakes parked waiters and keeps the doubly linked queue through which wakers find them. The links
 * sit inside the waiters, so queueing allocates nothing, and each waiter must be unlinked before
 * its frame ends. A waiter's outcome is recorded before its wake.
 */
#include "runtime/wait_list.hpp"

namespace corvane::runtime::detail {

Waiter::Waiter(const asio::any_io_executor& ex, Deadline expiry)
    : timer_(ex, expiry), gate_(current_worker_gate()) {}

void Waiter::wake_locked() {
    woken_ = true;
    if (!armed_) return;
    // Cleared first, so a second wake during the same wait does not cancel the timer again.
    armed_ = false;
    // Once the gate is closed the io_context is being torn down and this frame with
    // it; the flag alone is enough then.
    if (gate_ == nullptr) {
        timer_.cancel();
    } else if (gate_->enter()) {
        timer_.cancel();
        gate_->leave();
    }
}

void WaitList::push_back(Waiter& w) noexcept {
    w.prev_ = tail_;
    w.next_ = nullptr;
    if (tail_ != nullptr) {
        tail_->next_ = &w;
    } else {
        head_ = &w;
    }
    tail_ = &w;
    w.linked_ = true;
    ++size_;
}

Waiter* WaitList::pop_front() noexcept {
    Waiter* w = head_;
    if (w != nullptr) remove(*w);
    return w;
}

void WaitList::remove(Waiter& w) noexcept {
    // LinkGuard also calls this for a waiter that a waker has already popped; without the check
    // head_ and tail_ would be overwritten and size_ decremented twice.
    if (!w.linked_) return;
    if (w.prev_ != nullptr) {
        w.prev_->next_ = w.next_;
    } else {
        head_ = w.next_;
    }
    if (w.next_ != nullptr) {
        w.next_->prev_ = w.prev_;
    } else {
        tail_ = w.prev_;
    }
    w.prev_ = w.next_ = nullptr;
    w.linked_ = false;
    --size_;
}

void WaitList::wake_all(int outcome) {
    while (Waiter* w = pop_front()) {
        w->outcome = outcome;
        w->wake_locked();
    }
}

}  // namespace corvane::runtime::detail
