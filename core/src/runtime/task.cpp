/*
 * Turns the way a task ended into a TaskError and carries out abort requests. An abort records a
 * flag under the mutex and emits the cancellation signal; the body then unwinds by exception, and
 * thrown_outcome uses the flag to tell that from a failure.
 */
#include "runtime/task.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace corvane::runtime {

std::string TaskError::message() const {
    switch (kind) {
        case TaskErrorKind::Panicked: return fmt::format("task panicked: {}", detail);
        case TaskErrorKind::Cancelled: return "task was cancelled";
        case TaskErrorKind::Refused: return detail;
        case TaskErrorKind::Interrupted: return "wait interrupted";
    }
    return "task failed";
}

namespace detail {

std::string current_exception_text() {
    try {
        // Valid only inside a handler: rethrowing with no exception in flight terminates the
        // process.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

TaskError thrown_outcome(JoinControl& control, const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
        bool aborted = false;
        {
            std::lock_guard lock(control.mutex);
            aborted = control.abort_requested;
        }
        // Both conditions are needed: operation_aborted without a requested abort, say from a
        // timer the body cancelled itself, counts as a panic, and so does a different error after
        // an abort.
        if (aborted && e.code() == asio::error::operation_aborted) return TaskError::cancelled();
        return TaskError::panicked(e.what());
    } catch (...) {
        return TaskError::panicked(current_exception_text());
    }
}

void JoinControl::abort() {
    if (!gate || !gate->enter()) return;  // no task, or its runtime is going away
    {
        std::lock_guard lock(mutex);
        if (!done && context != nullptr) {
            abort_requested = true;
            // The signal belongs to the task's thread; emit it there, and only while
            // the body still runs (a late emit would hit co_spawn's own epilogue).
            asio::post(*context, [self = shared_from_this()] {
                if (!self->body_done) self->signal.emit(asio::cancellation_type::terminal);
            });
        }
    }
    gate->leave();
}

void JoinControl::abort_here() {
    // Read without the mutex because this runs on the task's own thread, the only one that writes
    // it.
    if (body_done) return;
    {
        std::lock_guard lock(mutex);
        if (done) return;
        // Set before the signal goes out, so that thrown_outcome finds it when the body unwinds.
        abort_requested = true;
    }
    signal.emit(asio::cancellation_type::terminal);
}

bool JoinControl::is_done() {
    std::lock_guard lock(mutex);
    return done;
}

}  // namespace detail

void SelfAbort::operator()() const {
    if (control_) control_->abort_here();
}

}  // namespace corvane::runtime
