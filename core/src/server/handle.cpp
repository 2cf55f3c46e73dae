/*
 * Gives the holder of a running server its means to stop it and to learn how it ended. A shutdown
 * request goes two ways, as a state change in the shared Lifecycle and as a broadcast signal,
 * while the result comes back by joining the server task. Waiting for the end relies on the
 * Lifecycle's terminal signal, and the task is joined only afterwards. The task can be joined
 * once, and giving it up also ends the handle's duty to request a shutdown when destroyed.
 */
#include "server/handle.hpp"

#include <utility>

#include "runtime/race.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::server {

namespace {

bool has_ended(LifecycleState s) noexcept {
    return s == LifecycleState::Stopped || s == LifecycleState::Failed;
}

// Owns its share of the Lifecycle, so the wait outlives the handle. Failed is checked before the
// wait because only mark_running sets the ready flag.
Task<Result<void, ServerError>> ready_impl(std::shared_ptr<Lifecycle> lifecycle) {
    if (lifecycle->state() == LifecycleState::Failed)
        co_return err(ServerError::startup("server failed during startup"));
    co_await lifecycle->wait_ready();
    // The ready flag stays set, so the state decides: a server that became ready but is already
    // draining gives "unexpected state after ready: draining".
    const LifecycleState s = lifecycle->state();
    if (s == LifecycleState::Running) co_return Result<void, ServerError>{};
    if (s == LifecycleState::Failed)
        co_return err(ServerError::startup("server failed during startup"));
    co_return err(ServerError::config(fmt::format("unexpected state after ready: {}", s)));
}

Task<void> wait_stopped(std::shared_ptr<Lifecycle> lifecycle) {
    // With the two steps swapped, a stop that falls between them would be missed and the wait
    // would not end.
    auto rx = lifecycle->subscribe_terminal();
    if (has_ended(lifecycle->state())) co_return;
    (void)co_await rx.recv();
}

}  // namespace

ServerHandle::ServerHandle(http::SocketAddr local_addr,
                           runtime::BroadcastSender shutdown_sender,
                           std::shared_ptr<Lifecycle> lifecycle,
                           runtime::JoinHandle<ShutdownResult> task)
    : local_addr_(local_addr),
      shutdown_sender_(std::move(shutdown_sender)),
      lifecycle_(std::move(lifecycle)),
      task_(std::move(task)) {}

ServerHandle::ServerHandle(ServerHandle&& other) noexcept
    : local_addr_(other.local_addr_),
      shutdown_sender_(std::exchange(other.shutdown_sender_, std::nullopt)),
      lifecycle_(std::move(other.lifecycle_)),
      task_(std::exchange(other.task_, std::nullopt)) {}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
    if (this != &other) {
        // The server held until now loses its handle here, so it is asked to stop, as in the
        // destructor.
        if (task_) shutdown();
        local_addr_ = other.local_addr_;
        shutdown_sender_ = std::exchange(other.shutdown_sender_, std::nullopt);
        lifecycle_ = std::move(other.lifecycle_);
        task_ = std::exchange(other.task_, std::nullopt);
    }
    return *this;
}

ServerHandle::~ServerHandle() {
    if (task_) shutdown();
}

void ServerHandle::shutdown() {
    // The state changes before the signal goes out. A refused drain, such as a repeated one, is
    // ignored and the signal is still sent.
    if (lifecycle_) (void)lifecycle_->drain();
    if (shutdown_sender_) (void)shutdown_sender_->send();
}

Task<Result<void, ServerError>> ServerHandle::ready() const { return ready_impl(lifecycle_); }

Task<void> ServerHandle::wait_internal() const { return wait_stopped(lifecycle_); }

Task<Result<ShutdownResult, ServerError>> ServerHandle::take_result(ServerHandle& handle) {
    if (!handle.task_) co_return ShutdownResult::Clean;
    runtime::JoinHandle<ShutdownResult> task = std::move(*handle.task_);
    // Emptied before the await, so the destructor no longer sees a task to shut down.
    handle.task_.reset();
    auto outcome = co_await task.join();
    if (outcome) co_return *outcome;
    const runtime::TaskError& e = outcome.error();
    const std::string text =
        e.kind == runtime::TaskErrorKind::Panicked ? e.detail : e.message();
    co_return err(ServerError::accept(
        IoError::custom(IoErrorKind::Other, fmt::format("server task panicked: {}", text))));
}

Task<Result<ShutdownResult, ServerError>> ServerHandle::wait(ServerHandle handle) {
    if (!has_ended(handle.state())) handle.shutdown();
    // The handle lives in this coroutine's frame, so the reference given to take_result stays
    // valid until the join is over.
    co_await handle.wait_internal();
    co_return co_await take_result(handle);
}

Task<Result<ShutdownResult, ServerError>> ServerHandle::force_shutdown(ServerHandle handle,
                                                                       runtime::Duration grace) {
    handle.shutdown();
    const runtime::Deadline deadline = runtime::deadline_after(grace);
    auto bounded = runtime::with_deadline(deadline, handle.wait_internal());
    auto stopped = co_await std::move(bounded);
    // A stop at the very moment of the deadline still counts as stopped.
    if (!stopped && !has_ended(handle.state())) co_return ShutdownResult::Forced;
    co_return co_await take_result(handle);
}

}  // namespace corvane::server
