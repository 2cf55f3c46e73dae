#pragma once
// Running a task on another executor and awaiting it from here.
//
// co_spawn(target, task, use_awaitable) hooks the caller's cancellation into the
// spawned task by dispatching to `target` a call through a plain pointer to a signal
// that lives in the caller's cancellation slot. From another thread that call is
// queued, and if the caller's slot is cleared or its frame destroyed before it runs (the
// task ended meanwhile, or the caller was torn down), it emits through freed memory.
// run_on forwards the caller's cancellation through a signal that the queued call
// itself keeps alive, and emits it only while the task still runs.

#include <memory>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/task.hpp"

namespace corvane::runtime {

namespace detail {

struct Hop {
    asio::cancellation_signal signal;  // used on the target's thread only
    bool done = false;                 // the task has ended; set on the target's thread
};

template <class T>
Task<T> hop_body(Task<T> task, std::shared_ptr<Hop> hop) {
    struct Done {
        Hop& h;
        ~Done() { h.done = true; }
    } done{*hop};
    co_return co_await std::move(task);
}

}  // namespace detail

// Awaits `task` run on `target`; the caller's cancellation reaches it there. Whatever
// the task throws (a cancellation too) is rethrown here.
template <class T>
Task<T> run_on(asio::any_io_executor target, Task<T> task) {
    auto hop = std::make_shared<detail::Hop>();
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    CancellationForward forward(cs.slot(), [hop, target](asio::cancellation_type type) {
        asio::post(target, [hop, type] {
            if (!hop->done) hop->signal.emit(type);
        });
    });
    co_return co_await asio::co_spawn(target, detail::hop_body<T>(std::move(task), hop),
                                      asio::bind_cancellation_slot(hop->signal.slot(),
                                                                   asio::use_awaitable));
}

}  // namespace corvane::runtime
