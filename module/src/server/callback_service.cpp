#include "server/callback_service.hpp"

#include <cxxabi.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ops/ops.hpp"
#include "http/canonical.hpp"
#include "http/header_block.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "server/header_map.hpp"
#include "server/request_body.hpp"
#include "server/response.hpp"

#include "util/coroutine_frame_warning.hpp"

namespace corvane::native {

namespace {

using http::CanonicalBody;
using server::RequestBodyMode;
using server::ServiceError;
using server::ServiceResult;

// ----- reading Python values (GIL held; every error is cleared) --------------------

// "ValueError: text": the type's qualified name and str() of the exception.
std::string display(PyObject* exc) {
    std::string type_name = "<unknown>";
    if (py::Ref q = py::Ref::steal(PyType_GetQualName(Py_TYPE(exc)))) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(q.get(), &n)) type_name.assign(s, n);
    }
    PyErr_Clear();
    std::string text = "<exception str() failed>";
    if (py::Ref s = py::Ref::steal(PyObject_Str(exc))) {
        Py_ssize_t n = 0;
        if (const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(u, n);
    }
    PyErr_Clear();
    return fmt::format("{}: {}", type_name, text);
}

py::Ref attribute(PyObject* o, const char* name) noexcept {
    py::Ref v = py::Ref::steal(PyObject_GetAttrString(o, name));
    if (!v) PyErr_Clear();
    return v;
}

// Anything that fails, or a status outside 100..999, answers 500.
std::uint16_t read_status(PyObject* result) {
    constexpr std::uint16_t kFallback = 500;
    py::Ref v = attribute(result, "status");
    if (!v) return kFallback;
    // The conversion of a status argument: an int, or an object with __index__.
    auto n = py::to_unsigned<std::uint16_t>(v.get(), py::ArgName{"handler", "status"});
    if (!n) {
        PyErr_Clear();
        return kFallback;
    }
    if (!http::StatusCode::create(*n)) return kFallback;
    return *n;
}

// A dict of str to str, or nothing at all: one bad entry drops the whole map.
HeaderMap read_headers(PyObject* result) {
    py::Ref v = attribute(result, "headers");
    if (!v) return {};
    auto map = header_map_from_dict(v.get(), py::ArgName{"handler", "headers"});
    if (!map) {
        PyErr_Clear();
        return {};
    }
    return std::move(*map);
}

// A returned _native.Response is read directly; only byte bodies are sent, so a file
// body goes out empty.
CanonicalBody response_body(const PyResponse& r) {
    if (const Bytes* b = r.body.bytes()) return CanonicalBody::from_bytes(*b);
    if (const PyResponseBody::Source* s = r.body.source()) {
        if (const auto* b = std::get_if<static_files::body::BodySource::Bytes>(&s->value)) {
            return CanonicalBody::from_bytes(b->data);
        }
    }
    return CanonicalBody::empty();
}

// Any other result: body.kind == "bytes" means body.read_all() gives the bytes.
CanonicalBody duck_body(PyObject* result) {
    py::Ref body = attribute(result, "body");
    if (!body) return CanonicalBody::empty();
    py::Ref kind = attribute(body.get(), "kind");
    if (!kind || !PyUnicode_Check(kind.get()) ||
        PyUnicode_CompareWithASCIIString(kind.get(), "bytes") != 0) {
        PyErr_Clear();
        return CanonicalBody::empty();
    }
    py::Ref data = py::Ref::steal(PyObject_CallMethod(body.get(), "read_all", nullptr));
    if (!data) {
        PyErr_Clear();
        return CanonicalBody::from_bytes(Bytes());
    }
    auto bytes = bytes_from_object(data.get(), py::ArgName{"read_all", "result"});
    if (!bytes) {
        PyErr_Clear();
        return CanonicalBody::from_bytes(Bytes());
    }
    return CanonicalBody::from_bytes(std::move(*bytes));
}

bool has_await(PyObject* result) noexcept {
    // Any failure of the lookup counts as "no __await__".
    py::Ref v = attribute(result, "__await__");
    return static_cast<bool>(v);
}

ServiceError internal(std::string text) { return ServiceError::internal(std::move(text)); }

// The handler's result as a canonical, normalised response.
ServiceResult read_result(PyObject* result) {
    std::uint16_t status = 500;
    HeaderMap headers;
    CanonicalBody body;
    if (const PyResponse* r = response_value(result)) {
        // Our own final, immutable type: the values its properties give, read in place
        // (it has no __await__).
        if (http::StatusCode::create(r->status)) status = r->status;
        headers = r->headers;
        body = response_body(*r);
    } else {
        if (has_await(result)) {
            return err(
                internal("handler returned a coroutine; async handlers are not supported"));
        }
        status = read_status(result);
        headers = read_headers(result);
        body = duck_body(result);
    }

    http::ResponseBuilder builder;
    builder.status = status;
    auto built = std::move(builder).body(std::move(body));
    if (!built) return err(internal(fmt::format("failed to build response: {}", built.error())));
    http::Response response = std::move(*built);

    // Names that are no token and values with NUL, CR or LF are dropped one by one.
    for (const auto& [name, value] : headers) {
        auto n = http::HeaderName::create(name);
        if (!n) continue;
        auto v = http::HeaderValue::create(value);
        if (!v) continue;
        response.headers.push(std::move(*n), std::move(*v));
    }
    auto normalized = http::canonical::normalize_response(std::move(response), false);
    if (!normalized) {
        return err(internal(
            fmt::format("response normalization failed: {}", normalized.error())));
    }
    return std::move(*normalized);
}

// Gives the call up when its frame goes before the handler returned (the pipeline
// dropped it at the handler timeout, or the runtime went): unstarted, it never
// reaches Python; running, its permit comes back now.
struct GiveUpGuard {
    HandlerThreads& threads;
    std::shared_ptr<CallState> state;
    ~GiveUpGuard() { threads.give_up(*state); }
};

// One frame and one wait per call: the wait for the result is bounded by the
// deadline itself (its timer is the handler timeout), so no second timer, spawned
// task or join frame comes in between.
Task<Result<ServiceResult, runtime::TimedOut>> run_call(std::shared_ptr<HandlerSlot> handler,
                                                        std::shared_ptr<HandlerThreads> threads,
                                                        std::shared_ptr<ResultBox> box,
                                                        server::Request request,
                                                        RequestBodyMode mode,
                                                        runtime::Deadline deadline) {
    auto done = std::make_shared<CallState>();
    GiveUpGuard guard{*threads, done};
    threads->submit(HandlerJob{std::move(handler),
                               PythonCallbackService::build_py_request(std::move(request), mode),
                               done, std::move(box)});
    // Ended by the deadline (or a cancellation), the frame gives the call up: a started
    // handler runs on to its end on its thread, without its permit, and its result is
    // discarded.
    CallState& s = *done;
    auto finished = [&s] { return s.done; };
    auto waiting = runtime::detail::wait_until_ready(s.mutex, s.joiners, finished, deadline);
    const bool in_time = co_await std::move(waiting);
    if (!in_time) co_return err(runtime::TimedOut{});
    std::unique_lock lock(s.mutex);
    Result<ServiceResult, runtime::TaskError> outcome = s.take_locked();
    lock.unlock();
    if (!outcome) {
        co_return err(internal(fmt::format("callback task failed: {}", outcome.error().message())));
    }
    co_return std::move(*outcome);
}

}  // namespace

bool gil_held_here() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

void release_with_gil(py::Ref ref) noexcept {
    if (!ref) return;
    if (gil_held_here()) return;  // `ref` goes at the end of this scope
    if (py::is_exiting()) {
        // Finalisation frees what is left; taking the GIL now could hang.
        (void)ref.release();
        return;
    }
    const PyGILState_STATE g = PyGILState_Ensure();
    ref.reset();
    PyGILState_Release(g);
}

HandlerSlot::~HandlerSlot() { release_with_gil(std::move(handler_)); }

py::Ref HandlerSlot::get() const noexcept {
    std::lock_guard lock(mutex_);
    return handler_;
}

Task<ServiceResult> PythonCallbackService::call(server::Request request) {
    auto unbounded = run_call(handler_, threads_, box_here(), std::move(request),
                              request_body_mode_, runtime::kNever);
    auto r = co_await std::move(unbounded);
    if (!r) co_return err(internal("handler timed out"));  // no deadline: not reached
    co_return std::move(*r);
}

Task<Result<ServiceResult, runtime::TimedOut>> PythonCallbackService::call_until(
    server::Request request, runtime::Deadline deadline) {
    return run_call(handler_, threads_, box_here(), std::move(request), request_body_mode_,
                    deadline);
}

std::shared_ptr<ResultBox> PythonCallbackService::box_here() {
    if (runtime::detail::RuntimeCore::current_worker() == nullptr) return nullptr;
    const std::size_t i = runtime::detail::RuntimeCore::current_worker_index();
    if (i >= boxes_.size()) return nullptr;
    if (!boxes_[i]) {
        auto rt = runtime::RuntimeHandle::current();
        if (!rt) return nullptr;
        boxes_[i] = ResultBox::for_this_worker(*rt);
        threads_->adopt_worker();
    }
    return boxes_[i];
}

PyRequest PythonCallbackService::build_py_request(server::Request request,
                                                  RequestBodyMode request_body_mode) {
    PyRequest r;
    http::RequestHead& head = request.head;
    r.method = head.method.as_str();
    r.path = std::move(head.target.path);
    r.query = head.target.query ? std::move(*head.target.query) : std::string();
    for (const http::HeaderField& f : head.headers) {
        r.headers.set(f.name.as_str(), f.value.as_str());
    }
    r.http_version = head.version.as_str();
    r.remote_addr = request.connection.remote_addr;
    r.local_addr = request.connection.local_addr;
    r.scheme = request.connection.scheme;

    const auto declared = request.body.declared_length();
    if (request_body_mode != RequestBodyMode::Reject && declared && *declared > 0) {
        auto rt = runtime::RuntimeHandle::current();
        r.body = PyRequestBody::create(std::move(request.body),
                                       rt ? *rt : runtime::RuntimeHandle());
    }
    // Otherwise the core body goes with `request`, unread.
    return r;
}

ServiceResult PythonCallbackService::call_python_callback(const HandlerSlot& handler,
                                                          PyRequest request) {
    // Outside the try: a forced unwind must not release them without the GIL.
    py::Ref fn;
    py::Ref req;
    py::Ref result;
    try {
        fn = handler.get();
        if (!fn) return err(internal("handler already consumed"));

        req = new_request_object(std::move(request));
        if (!req) {
            py::Ref exc = py::take_exception();
            return err(internal(fmt::format("failed to create request: {}",
                                            exc ? display(exc.get()) : std::string())));
        }
        result = py::Ref::steal(PyObject_CallOneArg(fn.get(), req.get()));
        req = nullptr;
        if (!result) {
            py::Ref exc = py::take_exception();
            ops::emit_with([&] {
                return ops::Event(3, ops::EventKind::ServiceError,
                                  fmt::format("handler error: {}",
                                              exc ? display(exc.get()) : std::string()));
            });
            return err(internal("handler raised an exception"));
        }
        ServiceResult out = read_result(result.get());
        PyErr_Clear();
        return out;
    } catch (abi::__forced_unwind&) {
        // Finalisation ends a thread that waits for the GIL by unwinding it; the
        // references go with the interpreter.
        (void)fn.release();
        (void)req.release();
        (void)result.release();
        throw;
    } catch (...) {
        // Out of memory, most likely; nothing Python-side may stay pending.
        PyErr_Clear();
        return err(internal(fmt::format("callback task failed: {}",
                                        runtime::detail::current_exception_text())));
    }
}

}  // namespace corvane::native
