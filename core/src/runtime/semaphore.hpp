#pragma once
// Counting semaphore with owned permits.
//
// try_acquire takes a permit without waiting (one compare-and-swap on an atomic
// counter); acquire waits asynchronously in FIFO order. A waiter that is cancelled
// leaves the queue without taking a permit. A permit holds a reference to the
// semaphore's state and gives its permit back when it is destroyed, on any thread.
// A cancelled acquire throws system_error(operation_aborted), as Asio operations
// awaited with use_awaitable do.
// Copies of a Semaphore share one state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace corvane::runtime {

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit {
public:
    SemaphorePermit() = default;  // holds nothing
    SemaphorePermit(SemaphorePermit&& other) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    bool holds() const noexcept { return state_ != nullptr; }
    // Gives the permit back now.
    void release() noexcept;

private:
    friend class Semaphore;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) noexcept
        : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
};

enum class AcquireError : std::uint8_t {
    Closed,  // the semaphore was closed
};
std::string_view acquire_error_message(AcquireError e) noexcept;

class Semaphore {
public:
    // The most permits a semaphore counts; larger counts are clamped to it.
    static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

    explicit Semaphore(std::uint64_t permits);

    // A permit if one is free and nobody is queued for one; never waits.
    std::optional<SemaphorePermit> try_acquire();
    // Waits for a permit, after every earlier waiter has been served.
    Task<Result<SemaphorePermit, AcquireError>> acquire() const;
    // Wakes every waiter with Closed; later acquires fail with Closed, and try_acquire
    // finds nothing. Permits already held stay valid.
    void close();

    bool is_closed() const noexcept;
    std::uint64_t available_permits() const noexcept;
    std::size_t waiting() const noexcept;

private:
    static Task<Result<SemaphorePermit, AcquireError>> acquire_impl(
        std::shared_ptr<detail::SemaphoreState> state);
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace corvane::runtime
