#pragma once
// A bounded single-producer queue from a task to a plain thread.
//
// The sender is a coroutine: send() waits asynchronously while the queue is full and
// fails once the receiver is gone (a cancelled send throws operation_aborted, as
// Asio operations do, and drops its item). The receiver blocks its thread (never a runtime
// worker) until an item arrives or the sender is gone and the queue is drained.
// Dropping the sender closes the queue; dropping the receiver drops what is queued
// and makes every pending and later send fail.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/time.hpp"
#include "runtime/wait_list.hpp"
#include "util/result.hpp"

namespace corvane::runtime {

inline constexpr std::size_t kDefaultQueueCapacity = 16;

enum class SendError : std::uint8_t {
    Closed,  // the receiver is gone; the item was dropped
};

enum class RecvError : std::uint8_t {
    TimedOut,    // nothing arrived in time (recv_for only)
    WorkerThread,  // refused: the caller is a runtime worker
};

namespace detail {

template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::condition_variable items_cv;
    std::deque<T> items;
    std::size_t capacity;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitList senders;  // waiting for room
};

template <class T>
Task<Result<void, SendError>> queue_send(std::shared_ptr<QueueState<T>> state, T item) {
    QueueState<T>& s = *state;
    auto ready = [&s] { return !s.receiver_alive || s.items.size() < s.capacity; };
    co_await wait_until_ready(s.mutex, s.senders, ready);
    std::lock_guard lock(s.mutex);
    if (!s.receiver_alive) co_return err(SendError::Closed);
    s.items.push_back(std::move(item));
    s.items_cv.notify_one();
    co_return Result<void, SendError>{};
}

}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

// A queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(
    std::size_t capacity = kDefaultQueueCapacity);

template <class T>
class QueueSender {
public:
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() { close(); }

    // Queues the item, waiting for room. The item is dropped on failure.
    Task<Result<void, SendError>> send(T item) const {
        return detail::queue_send(state_, std::move(item));
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->items_cv.notify_all();
    }
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // The next item, or nullopt once the sender is gone and the queue is empty.
    // Blocks the calling thread; refused (WorkerThread) on a runtime worker.
    Result<std::optional<T>, RecvError> recv() { return recv_until(kNever); }
    // As recv, giving up with TimedOut after `d`.
    Result<std::optional<T>, RecvError> recv_for(Duration d) {
        return recv_until(deadline_after(d));
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    Result<std::optional<T>, RecvError> recv_until(Deadline deadline) {
        if (detail::on_worker_thread()) return err(RecvError::WorkerThread);
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        auto ready = [&s] { return !s.items.empty() || !s.sender_alive; };
        if (deadline == kNever) {
            s.items_cv.wait(lock, ready);
        } else if (!s.items_cv.wait_until(lock, deadline, ready)) {
            return err(RecvError::TimedOut);
        }
        std::optional<T> item;
        if (!s.items.empty()) {
            item.emplace(std::move(s.items.front()));
            s.items.pop_front();
            if (detail::Waiter* w = s.senders.pop_front()) w->wake_locked();
        }
        return item;
    }

    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->senders.wake_all(0);
        }
    }
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    auto s = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace corvane::runtime
