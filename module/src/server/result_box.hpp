#pragma once
// ResultBox: handler results on their way back to one I/O worker.
//
// A handler thread appends a finished call; only the first append since the worker
// last emptied the box posts to the worker, so a worker busy with its connections
// takes many results per wake-up, and the handler thread pays one post per run of
// results instead of a cross-thread timer cancel per call. The worker completes the
// calls itself, on its own thread, where resuming their waiters is cheap.
//
// Each worker has its own box (PythonCallbackService keeps them); a box holds the
// runtime, so its gate outlives any handler that finishes after the runtime is gone.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/gate.hpp"
#include "runtime/runtime.hpp"
#include "server/service.hpp"

namespace corvane::native {

struct CallState;

class ResultBox : public std::enable_shared_from_this<ResultBox> {
public:
    // The box of the calling worker thread of `runtime`; null on any other thread.
    static std::shared_ptr<ResultBox> for_this_worker(const runtime::RuntimeHandle& runtime);

    // Any thread: `call` finishes with `result` on the worker, or here at once when
    // the worker is gone.
    void deliver(std::shared_ptr<CallState> call, server::ServiceResult result);

    ResultBox(runtime::RuntimeHandle runtime, runtime::detail::LifeGate* gate,
              asio::any_io_executor executor) noexcept
        : runtime_(std::move(runtime)), gate_(gate), executor_(std::move(executor)) {}

private:
    struct Flush;
    using Item = std::pair<std::shared_ptr<CallState>, server::ServiceResult>;

    void flush_on_worker();
    void flush_here() noexcept;

    std::mutex mutex_;
    std::vector<Item> ready_;  // under mutex_
    bool posted_ = false;      // under mutex_: a flush is on its way to the worker
    std::vector<Item> taking_;  // the worker's, reused between flushes
    runtime::RuntimeHandle runtime_;
    runtime::detail::LifeGate* gate_;  // the runtime's, alive as long as runtime_
    asio::any_io_executor executor_;
};

}  // namespace corvane::native
