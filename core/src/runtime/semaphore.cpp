#include "runtime/semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "runtime/wait_list.hpp"

namespace corvane::runtime {

namespace detail {

// Permits live in an atomic counter; the mutex guards the waiter queue. A release sees
// the queue through `waiting` (written under the mutex) and only takes the mutex when
// someone waits; a new waiter announces itself in `waiting` before it looks at the
// counter again, so a release and a new waiter can never both miss each other.
struct SemaphoreState {
    explicit SemaphoreState(std::uint64_t n) : permits(n) {}

    std::atomic<std::uint64_t> permits;
    std::atomic<std::size_t> waiting{0};
    std::atomic<bool> closed{false};
    std::mutex mutex;
    WaitList waiters;

    enum Outcome : int { Pending = 0, Granted = 1, Closed = 2 };

    bool take_one() noexcept {
        std::uint64_t cur = permits.load(std::memory_order_acquire);
        while (cur > 0) {
            if (permits.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                return true;
            }
        }
        return false;
    }

    // Mutex held: hands counted permits to the front of the queue.
    void serve_locked() {
        while (!waiters.empty() && take_one()) grant_front_locked();
    }

    void grant_front_locked() {
        Waiter* w = waiters.pop_front();
        waiting.fetch_sub(1, std::memory_order_seq_cst);
        w->outcome = Granted;
        w->wake_locked();
    }

    void release() {
        if (waiting.load(std::memory_order_seq_cst) == 0) {
            permits.fetch_add(1, std::memory_order_seq_cst);
            if (waiting.load(std::memory_order_seq_cst) == 0) return;
            std::lock_guard lock(mutex);
            serve_locked();
            return;
        }
        std::lock_guard lock(mutex);
        if (!waiters.empty()) {
            grant_front_locked();  // handed over directly: the count does not change
        } else {
            permits.fetch_add(1, std::memory_order_seq_cst);
        }
    }
};

namespace {

// Lives in the waiting coroutine's frame: leaves the queue if the wait ends without a
// grant, and gives back a permit that was granted to a frame that never resumed
// (a runtime disposed while the coroutine was parked).
struct AcquireGuard {
    SemaphoreState& s;
    Waiter& w;
    bool consumed = false;

    ~AcquireGuard() {
        bool give_back = false;
        {
            std::lock_guard lock(s.mutex);
            if (w.linked_locked()) {
                s.waiters.remove(w);
                s.waiting.fetch_sub(1, std::memory_order_seq_cst);
            } else if (w.outcome == SemaphoreState::Granted && !consumed) {
                give_back = true;
            }
        }
        if (give_back) s.release();
    }
};

}  // namespace
}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
    if (auto s = std::move(state_)) s->release();
}

std::string_view acquire_error_message(AcquireError e) noexcept {
    switch (e) {
        case AcquireError::Closed: return "semaphore closed";
    }
    return "semaphore error";
}

Semaphore::Semaphore(std::uint64_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(std::min(permits, kMaxPermits))) {}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
    auto& s = *state_;
    if (s.closed.load(std::memory_order_acquire)) return std::nullopt;
    if (s.waiting.load(std::memory_order_seq_cst) != 0) return std::nullopt;
    if (!s.take_one()) return std::nullopt;
    return SemaphorePermit(state_);
}

Task<Result<SemaphorePermit, AcquireError>> Semaphore::acquire() const {
    return acquire_impl(state_);
}

Task<Result<SemaphorePermit, AcquireError>> Semaphore::acquire_impl(
    std::shared_ptr<detail::SemaphoreState> state) {
    using detail::SemaphoreState;
    SemaphoreState& s = *state;
    if (s.closed.load(std::memory_order_acquire)) co_return err(AcquireError::Closed);
    if (s.waiting.load(std::memory_order_seq_cst) == 0 && s.take_one()) {
        co_return SemaphorePermit(std::move(state));
    }
    detail::Waiter waiter(co_await asio::this_coro::executor);
    detail::AcquireGuard guard{s, waiter};
    auto reg = [&s, &waiter]() -> bool {
        if (s.closed.load(std::memory_order_acquire)) {
            waiter.outcome = SemaphoreState::Closed;
            return false;
        }
        s.waiters.push_back(waiter);
        s.waiting.fetch_add(1, std::memory_order_seq_cst);
        s.serve_locked();  // a permit may have come back before we were queued
        return waiter.linked_locked();
    };
    co_await detail::park(waiter, s.mutex, reg);
    int outcome = 0;
    {
        std::lock_guard lock(s.mutex);
        if (waiter.linked_locked()) {  // cancelled while queued
            s.waiters.remove(waiter);
            s.waiting.fetch_sub(1, std::memory_order_seq_cst);
        }
        outcome = waiter.outcome;
        if (outcome == SemaphoreState::Granted) guard.consumed = true;
    }
    if (outcome == SemaphoreState::Granted) co_return SemaphorePermit(std::move(state));
    co_return err(AcquireError::Closed);
}

void Semaphore::close() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    s.closed.store(true, std::memory_order_release);
    while (detail::Waiter* w = s.waiters.pop_front()) {
        s.waiting.fetch_sub(1, std::memory_order_seq_cst);
        w->outcome = detail::SemaphoreState::Closed;
        w->wake_locked();
    }
}

bool Semaphore::is_closed() const noexcept {
    return state_->closed.load(std::memory_order_acquire);
}

std::uint64_t Semaphore::available_permits() const noexcept {
    return state_->permits.load(std::memory_order_acquire);
}

std::size_t Semaphore::waiting() const noexcept {
    return state_->waiting.load(std::memory_order_acquire);
}

}  // namespace corvane::runtime
