/*
 * Hands a request body to Python once, either whole or as a stream of chunks. Both ways first take
 * the core body out of a mutex-guarded slot shared by all copies, and an empty slot raises the
 * consumed error. A whole read is one runtime task that the calling thread waits for; chunked
 * reading starts a detached pump that fills a bounded queue, which the iterator drains. Progress
 * comes from the core body while it sits in the slot, and from a shared counter and flag
 * afterwards. Core errors travel as plain values and become Python exceptions on the handler's
 * thread.
 */
#include "server/request_body.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/wait.hpp"

namespace corvane::native {

namespace prim = http;

namespace {

// Counts queued items, not bytes. It bounds how far the pump can read ahead of a slow iterator,
// since the pump awaits each send before it asks for the next chunk.
constexpr std::size_t kChunkQueueCapacity = 16;

// Maps the core error's case to a Python exception class. Several cases share a class:
// DeclaredTooLarge and LimitExceeded both give RequestBodyTooLargeError. The visitor has no
// catch-all, so a case added to the core variant needs its own overload here before this compiles.
Exc exception_for(const prim::RequestBodyError& e) noexcept {
    using E = prim::RequestBodyError;
    struct Visitor {
        Exc operator()(const E::RejectedByPolicy&) const { return Exc::RequestBodyRejectedError; }
        Exc operator()(const E::DeclaredTooLarge&) const { return Exc::RequestBodyTooLargeError; }
        Exc operator()(const E::LimitExceeded&) const { return Exc::RequestBodyTooLargeError; }
        Exc operator()(const E::Timeout&) const { return Exc::RequestBodyTimeoutError; }
        Exc operator()(const E::PrematureEof&) const { return Exc::RequestBodyDisconnectedError; }
        Exc operator()(const E::LengthMismatch&) const { return Exc::RequestBodyError; }
        Exc operator()(const E::InvalidChunkFraming&) const { return Exc::RequestBodyError; }
        Exc operator()(const E::Cancelled&) const { return Exc::RequestBodyCancelledError; }
        Exc operator()(const E::ClientDisconnected&) const {
            return Exc::RequestBodyDisconnectedError;
        }
        Exc operator()(const E::AlreadyConsumed&) const { return Exc::RequestBodyConsumedError; }
        Exc operator()(const E::MixedMode&) const { return Exc::RequestBodyConsumedError; }
        Exc operator()(const E::Transport&) const { return Exc::RequestBodyDisconnectedError; }
    };
    return std::visit(Visitor{}, e.value());
}

// Reuses the core's AlreadyConsumed case, so a second read raises the same class and message as
// the core error would.
py::Raised consumed_error() noexcept {
    return raw_body_error_to_pyerr(RawBodyError{prim::RequestBodyError::AlreadyConsumed{}});
}

// A task of the runtime failed to give a result: the runtime went away (the body is
// gone with it) or refused to block this thread.
py::Raised task_error_to_pyerr(const runtime::TaskError& e) noexcept {
    if (e.kind == runtime::TaskErrorKind::Cancelled) {
        return raw_body_error_to_pyerr(RawBodyError{prim::RequestBodyError::Cancelled{}});
    }
    return py::guard([&] { return py::runtime_error(e.message()); });
}

// Runs `task` on the runtime and waits for it with the GIL released; nullopt
// (exception set) when a signal handler raised, the task being aborted then.
template <class T>
std::optional<Result<T, runtime::TaskError>> block_on_interruptible(
    const runtime::RuntimeHandle& rt, Task<T> task) {
    runtime::JoinHandle<T> handle = rt.spawn(std::move(task));
    std::optional<Result<T, runtime::TaskError>> outcome;
    // Set by the wait below: Done means the lambda returned true and outcome holds a result.
    py::WaitEnd end;
    {
        py::Waiting w;
        end = w.until([&](auto slice) {
            // Joins for one slice at a time and reports an empty outcome as "not yet", which lets
            // the wait look for signals between slices.
            outcome = handle.join_blocking_for(slice);
            return outcome.has_value();
        });
    }
    if (end != py::WaitEnd::Done) {
        handle.abort();
        return std::nullopt;
    }
    return outcome;
}

// Reads the body chunk by chunk onto the queue. Detached: it ends at the end of the
// body, at a failure, when the iterator is gone, or when the runtime drops it.
Task<void> chunk_pump(server::RequestBody body, runtime::QueueSender<ChunkItem> tx,
                      PyRequestBody::Flag complete) {
    for (;;) {
        auto next = body.next_chunk();
        auto chunk = co_await std::move(next);
        // The failure is queued as the last item, behind the chunks already read, so the iterator
        // delivers those first and then raises. Whether the send succeeds does not matter, as the
        // pump ends either way.
        if (!chunk) {
            auto send = tx.send(ChunkItem(RawBodyError{std::move(chunk).error()}));
            (void)co_await std::move(send);
            co_return;
        }
        // An empty optional is the end of the body. No end marker is queued: returning destroys
        // tx, and the closed queue is what the iterator sees as its end. The flag tells that the
        // body was read to its end here, so it can be true while chunks still wait in the queue.
        if (!*chunk) {
            complete->store(true, std::memory_order_release);
            co_return;
        }
        auto send = tx.send(ChunkItem(std::move(**chunk)));
        auto sent = co_await std::move(send);
        if (!sent) co_return;  // the iterator is gone
    }
}

}  // namespace

py::Raised raw_body_error_to_pyerr(RawBodyError error) noexcept {
    // The message is built inside the guard because this function is noexcept, and a C++ exception
    // leaving it would terminate the process.
    return py::guard([&] { return raise(exception_for(error.error), error.error.message()); });
}

PyRequestBody PyRequestBody::create(server::RequestBody body, runtime::RuntimeHandle runtime) {
    PyRequestBody out;
    // Must be read before the body is moved into the slot. The saved copy also keeps
    // declared_length available, without a lock, after the body has been taken.
    out.declared_length_ = body.declared_length();
    out.slot_ = std::make_shared<Slot>();
    out.slot_->body.emplace(std::move(body));
    out.runtime_ = std::move(runtime);
    // The counter and flag are separate shared objects because the pump and the iterator go on
    // using them after the body has left the slot, even if this value is gone.
    out.bytes_received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    out.complete_ = std::make_shared<std::atomic<bool>>(false);
    return out;
}

// The mutex makes taking atomic: of two threads reading through different copies, one gets the
// body and the other nullopt.
std::optional<server::RequestBody> PyRequestBody::take() {
    std::lock_guard lock(slot_->mutex);
    std::optional<server::RequestBody> out = std::move(slot_->body);
    // Moving from an optional leaves it engaged with a moved-from body. Without this reset a
    // second take would hand out that husk instead of nullopt.
    slot_->body.reset();
    return out;
}

// An untaken body reports its own count. Once taken, the shared counter answers: during read() it
// stays 0 and jumps to the full size at the end, while an iterator raises it chunk by chunk.
std::uint64_t PyRequestBody::bytes_received() const noexcept {
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->body) return slot_->body->bytes_read();
    }
    return bytes_received_->load(std::memory_order_acquire);
}

// Follows the same two sources as bytes_received. After the body is taken the flag is set on
// success alone, so a failed or interrupted read leaves this false.
bool PyRequestBody::complete() const noexcept {
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->body) return slot_->body->state() == server::RequestBodyState::Finished;
    }
    return complete_->load(std::memory_order_acquire);
}

py::Ref new_request_body_object(const PyRequestBody& body) noexcept {
    return kRequestBody.wrap(body);
}

namespace {

// --- RequestBody ---------------------------------------------------------------------

PyObject* read(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        PyRequestBody& v = kRequestBody.unwrap(self);
        // Taking comes before the wait, so the body counts as consumed even if the read then fails
        // or is interrupted; a retry raises the consumed error.
        std::optional<server::RequestBody> body = v.take();
        if (!body) return consumed_error();
        // The task owns the body from here: it is dropped when the read ends.
        auto task = server::RequestBody::read_all(std::move(*body));
        auto outcome = block_on_interruptible(v.runtime(), std::move(task));
        // The result has three layers, checked from the outside in: no outcome (a signal handler's
        // exception is already set), a task error from the runtime, then an error from the body
        // itself.
        if (!outcome) return nullptr;
        if (!*outcome) return task_error_to_pyerr(outcome->error());
        auto& read_result = **outcome;
        if (!read_result) return raw_body_error_to_pyerr(RawBodyError{std::move(read_result).error()});
        const Bytes& data = *read_result;
        py::Ref out = py::bytes(data.view());
        if (!out) return nullptr;
        // Published after the bytes object exists, so a failure to create it leaves both values as
        // they were. The size is stored before the flag, so a thread that sees complete as true
        // also sees the final count.
        v.counter()->store(data.size(), std::memory_order_release);
        v.complete_flag()->store(true, std::memory_order_release);
        return out.release();
    });
}

constexpr py::Param kIterParams[] = {{"chunk_size"}};
constexpr py::Signature kIterChunks{"iter_chunks", kIterParams};

PyObject* iter_chunks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kIterChunks.parse(args, nargs, kwnames, a)) return nullptr;
        // Checked as a size, then unused: chunks are as the connection delivers them.
        if (a.given(0) && a.get(0) != Py_None) {
            auto size = py::to_unsigned<std::size_t>(a.get(0), a.where(0));
            if (!size) return nullptr;
        }
        // The argument has been checked by now, so a bad chunk_size leaves the body in its slot
        // for another attempt.
        PyRequestBody& v = kRequestBody.unwrap(self);
        std::optional<server::RequestBody> body = v.take();
        if (!body) return consumed_error();
        auto [tx, rx] = runtime::bounded_queue<ChunkItem>(kChunkQueueCapacity);
        PyBodyChunkIterator it{std::make_unique<PyBodyChunkIterator::State>(std::move(rx)),
                               v.counter()};
        // The Python object is made before the pump starts. If that fails, no task is running and
        // the taken body is simply destroyed on return.
        py::Ref obj = kBodyChunkIterator.wrap(std::move(it));
        if (!obj) return nullptr;
        v.runtime().spawn_detached(chunk_pump(std::move(*body), std::move(tx), v.complete_flag()));
        return obj.release();
    });
}

// None stands for a body whose length was not declared; a declared length of zero gives 0, not
// None.
PyObject* get_declared_length(PyObject* self, void*) noexcept {
    auto len = kRequestBody.unwrap(self).declared_length();
    return len ? py::integer(*len).release() : py::none().release();
}

PyObject* get_bytes_received(PyObject* self, void*) noexcept {
    return py::integer(kRequestBody.unwrap(self).bytes_received()).release();
}

PyObject* get_complete(PyObject* self, void*) noexcept {
    return py::boolean(kRequestBody.unwrap(self).complete()).release();
}

PyObject* request_body_repr(PyObject* self) noexcept {
    return py::guard([&] {
        const PyRequestBody& v = kRequestBody.unwrap(self);
        std::string text;
        {
            // Holds the body in place while its fields are read, as another thread could otherwise
            // take it midway. An untaken body declared as 5 bytes shows "<RequestBody
            // declared_length=Some(5) bytes_received=0>" before anything has arrived.
            std::lock_guard lock(v.slot()->mutex);
            const auto& body = v.slot()->body;
            if (!body) {
                text = "<RequestBody consumed>";
            } else {
                const auto declared = body->declared_length();
                text = fmt::format("<RequestBody declared_length={} bytes_received={}>",
                                   declared ? fmt::format("Some({})", *declared) : "None",
                                   body->bytes_read());
            }
        }
        return py::str(text).release();
    });
}

// CPython takes the text before the "--" line as the method's signature, so it must stay in step
// with the parameters. The null row ends the table.
PyMethodDef kBodyMethods[] = {
    {"read", read, METH_NOARGS, "read($self)\n--\n\n"},
    {"iter_chunks", py::cfunc(iter_chunks), METH_FASTCALL | METH_KEYWORDS,
     "iter_chunks($self, chunk_size=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python.
PyGetSetDef kBodyGetSet[] = {
    {"declared_length", get_declared_length, nullptr, nullptr, nullptr},
    {"bytes_received", get_bytes_received, nullptr, nullptr, nullptr},
    {"complete", get_complete, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kBodySlots[] = {
    {Py_tp_methods, kBodyMethods},
    {Py_tp_getset, kBodyGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&request_body_repr)},
    {0, nullptr},
};

// --- BodyChunkIterator -----------------------------------------------------------------

py::Raised borrowed_error() noexcept {
    return py::runtime_error("BodyChunkIterator is already being iterated by another thread");
}

// Marks the iterator busy for one __next__; cleared however it ends (GIL held both
// times).
class Borrow {
public:
    // Does not test the flag itself: the caller must have found busy false under the GIL, with no
    // release in between.
    explicit Borrow(PyBodyChunkIterator::State& s) noexcept : s_(s) { s_.busy = true; }
    ~Borrow() { s_.busy = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    PyBodyChunkIterator::State& s_;
};

// Returns the same object with a new reference, so nested loops over one iterator draw from a
// single stream.
PyObject* iter_self(PyObject* self) noexcept { return py::Ref::borrow(self).release(); }

PyObject* iter_next(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        PyBodyChunkIterator& it = kBodyChunkIterator.unwrap(self);
        PyBodyChunkIterator::State& s = *it.state;
        // Needed because the wait below lets go of the GIL, so a second thread can enter __next__
        // on the same object. It gets an error instead of sharing the receiver.
        if (s.busy) return borrowed_error();
        Borrow borrow(s);
        std::optional<Result<std::optional<ChunkItem>, runtime::RecvError>> got;
        py::WaitEnd end;
        {
            py::Waiting w;
            end = w.until([&](auto slice) {
                got.emplace(s.rx.recv_for(std::chrono::duration_cast<runtime::Duration>(slice)));
                // A timeout means that this slice passed without an item, so the wait goes on. A
                // received item, a closed queue or another error ends it.
                return *got || got->error() != runtime::RecvError::TimedOut;
            });
        }
        if (end != py::WaitEnd::Done) return nullptr;
        if (!*got) return py::runtime_error("cannot wait for body data on a runtime worker thread");
        std::optional<ChunkItem>& item = **got;
        if (!item) return nullptr;  // the end: StopIteration
        if (auto* error = std::get_if<RawBodyError>(&*item)) {
            return raw_body_error_to_pyerr(std::move(*error));
        }
        const Bytes& chunk = std::get<Bytes>(*item);
        py::Ref out = py::bytes(chunk.view());
        if (!out) return nullptr;
        // Counts what Python has been given, not what the pump has read: after chunks of 100 and
        // 50 bytes it goes from 100 to 150, whatever is still queued.
        it.bytes_received->fetch_add(chunk.size(), std::memory_order_acq_rel);
        return out.release();
    });
}

PyObject* iterator_repr(PyObject* self) noexcept {
    // Even repr raises while another thread is inside __next__.
    if (kBodyChunkIterator.unwrap(self).state->busy) return borrowed_error();
    return py::str("<BodyChunkIterator>").release();
}

PyType_Slot kIteratorSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iter_next)},
    {Py_tp_repr, reinterpret_cast<void*>(&iterator_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyRequestBody> kRequestBody{{"builtins.RequestBody", "", kBodySlots}};
py::Class<PyBodyChunkIterator> kBodyChunkIterator{
    {"builtins.BodyChunkIterator", "", kIteratorSlots}};

}  // namespace corvane::native
