#pragma once
// _native.RequestBody and _native.BodyChunkIterator: a handler reads its request body
// whole with read() or as chunks with iter_chunks(). Every Python object made for one
// request shares one slot holding the core body; the first read takes it out, so a
// body is consumed once. The reading runs on the server's runtime while the calling
// thread waits with the GIL released.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "server/service_request_body.hpp"
#include "http/request_body_error.hpp"
#include "py/python.hpp"
#include "py/types.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/runtime.hpp"
#include "util/bytes.hpp"

namespace corvane::native {

// A failed body read on its way to Python: the core error's case and data, unchanged.
struct RawBodyError {
    http::RequestBodyError error;
};

// Sets the exception of the error's case (the RequestBodyError family) with its
// message as the only argument.
py::Raised raw_body_error_to_pyerr(RawBodyError error) noexcept;

// The value behind _native.RequestBody. Copies share the slot, the runtime, the
// counter and the flag; nothing here needs the GIL except making the Python object.
class PyRequestBody {
public:
    // An untouched core body and the runtime its reads and chunk pumps run on (the
    // started server's). Callable without the GIL, on any thread.
    static PyRequestBody create(server::RequestBody body, runtime::RuntimeHandle runtime);

    // The body out of the shared slot; nullopt once any copy has taken it.
    std::optional<server::RequestBody> take();

    std::optional<std::uint64_t> declared_length() const noexcept { return declared_length_; }
    std::uint64_t bytes_received() const noexcept;
    bool complete() const noexcept;

    struct Slot {
        std::mutex mutex;
        std::optional<server::RequestBody> body;
    };
    using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
    using Flag = std::shared_ptr<std::atomic<bool>>;

    const std::shared_ptr<Slot>& slot() const noexcept { return slot_; }
    const runtime::RuntimeHandle& runtime() const noexcept { return runtime_; }
    const Counter& counter() const noexcept { return bytes_received_; }
    const Flag& complete_flag() const noexcept { return complete_; }

private:
    std::shared_ptr<Slot> slot_;
    runtime::RuntimeHandle runtime_;
    Counter bytes_received_;
    Flag complete_;
    std::optional<std::uint64_t> declared_length_;
};

// One queued item of a chunk pump.
using ChunkItem = std::variant<Bytes, RawBodyError>;

struct PyBodyChunkIterator {
    struct State {
        explicit State(runtime::QueueReceiver<ChunkItem> r) : rx(std::move(r)) {}
        runtime::QueueReceiver<ChunkItem> rx;
        bool busy = false;  // a __next__ is waiting (GIL held to read or write)
    };
    std::unique_ptr<State> state;
    PyRequestBody::Counter bytes_received;
};

extern py::Class<PyRequestBody> kRequestBody;
extern py::Class<PyBodyChunkIterator> kBodyChunkIterator;

// A new _native.RequestBody sharing `body`'s state (GIL held).
py::Ref new_request_body_object(const PyRequestBody& body) noexcept;

}  // namespace corvane::native
