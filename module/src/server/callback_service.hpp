#pragma once
// PythonCallbackService: the Service of a Server with a handler. Each call turns the
// core request into plain request data on the worker (no Python), queues it for the
// server's HandlerThreads, where the handler runs with the GIL once a callback permit
// is free, and reads its result back into a canonical, normalised Response. Every
// failure is ServiceError::Internal (answered 500); no Python text reaches the peer.
//
// `max_python_callbacks` permits bound the handlers running for a waiting caller. A
// call abandoned at the handler timeout gives its permit back at the 504; its handler
// runs on to its end on its thread, which the thread bound (HandlerThreads) counts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "runtime/runtime.hpp"
#include "server/handler_threads.hpp"
#include "server/request.hpp"
#include "server/result_box.hpp"
#include "server/service.hpp"

namespace corvane::native {

// Whether the calling thread holds the GIL (has a current thread state).
bool gil_held_here() noexcept;

// Drops `ref` on any thread: directly when the GIL is held here, else taking it for
// the moment; while the interpreter exits the reference is left to finalisation.
void release_with_gil(py::Ref ref) noexcept;

// A mutex-guarded slot holding one reference to the handler. The reference may be
// dropped on any thread: the last release takes the GIL (and is skipped while the
// interpreter exits).
class HandlerSlot {
public:
    explicit HandlerSlot(py::Ref handler) noexcept : handler_(std::move(handler)) {}
    ~HandlerSlot();
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;

    // A new reference to the handler, empty when the slot is empty. GIL held.
    py::Ref get() const noexcept;

private:
    mutable std::mutex mutex_;
    py::Ref handler_;
};

class PythonCallbackService final : public server::Service {
public:
    PythonCallbackService(server::RequestBodyMode request_body_mode,
                          std::uint64_t max_request_body_bytes,
                          std::shared_ptr<HandlerSlot> handler,
                          std::shared_ptr<HandlerThreads> threads, std::size_t workers)
        : request_body_mode_(request_body_mode),
          max_request_body_bytes_(max_request_body_bytes),
          handler_(std::move(handler)),
          threads_(std::move(threads)),
          boxes_(workers) {}

    Task<server::ServiceResult> call(server::Request request) override;
    Task<Result<server::ServiceResult, runtime::TimedOut>> call_until(
        server::Request request, runtime::Deadline deadline) override;
    server::RequestBodyMode request_body_mode() const override { return request_body_mode_; }
    std::uint64_t max_request_body_bytes() const override { return max_request_body_bytes_; }

    // The plain request data (no Python object); runs on a worker thread.
    static PyRequest build_py_request(server::Request request,
                                      server::RequestBodyMode request_body_mode);
    // Calls the handler and reads its result; runs on a handler thread, GIL held.
    static server::ServiceResult call_python_callback(const HandlerSlot& handler,
                                                      PyRequest request);

private:
    server::RequestBodyMode request_body_mode_;
    std::uint64_t max_request_body_bytes_;
    std::shared_ptr<HandlerSlot> handler_;
    std::shared_ptr<HandlerThreads> threads_;
    // Worker i's ResultBox, made on its first call there; each slot is touched by its
    // own worker only.
    std::vector<std::shared_ptr<ResultBox>> boxes_;

    // The calling worker's box; null off the runtime's workers.
    std::shared_ptr<ResultBox> box_here();
};

}  // namespace corvane::native
