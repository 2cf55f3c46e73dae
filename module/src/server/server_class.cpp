/*
 * Presents the server to Python as a thin class over a shared ServerState. Construction parses the
 * arguments, stores the handler and registers the state for the exit hook; the server itself
 * begins with start() or on entering a with block, and leaving the block stops it. Methods unwrap
 * the state and pass the work to the server control functions, whose empty result means that a
 * Python exception is already set, so they only return nullptr. The address is read here directly,
 * under its own mutex.
 */
#include "server/server_class.hpp"

#include <cmath>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/errors.hpp"
#include "runtime/time.hpp"
#include "server/server_config.hpp"
#include "server/server_control.hpp"
#include "server/server_registry.hpp"
#include "server/server_state.hpp"

namespace corvane::native {

namespace {

// No null check is needed: server_new puts the state in when it makes the object, and clear()
// drops only the handler inside it.
ServerState& state_of(PyObject* self) noexcept { return *kServer.unwrap(self).state; }

// All configuration happens in __new__ and there is no init slot, so calling __init__ again on a
// live server does not reconfigure it.
PyObject* server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        auto parsed = parse_server_args(args, kwargs);
        if (!parsed) return nullptr;
        auto state = std::make_shared<ServerState>(std::move(parsed->config));
        // The parsed handler is only borrowed from the call's arguments; the state needs a
        // reference of its own to outlive them.
        state->handler = py::Ref::borrow(parsed->handler);
        py::Ref self = kServer.make(type, PyServer{state});
        if (!self) return nullptr;
        // The state is tracked only once the Python object exists, so a refused or failed
        // construction leaves nothing behind for the exit hook.
        install_exit_hook();
        track(state);
        return self.release();
    });
}

PyObject* server_start(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        if (!start_server(state_of(self))) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* server_stop(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        // Member mode waits for the slots without a time bound, and Ctrl+C during the drain raises
        // while keeping the runtime for a later stop() to dispose of.
        if (!stop_server(state_of(self), StopMode::Member)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* server_wait(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        if (!wait_server(state_of(self))) return nullptr;
        // The outcome is not told apart: a server without a handle, or one that outlasted the
        // wait, also gives "stopped".
        return py::str("stopped").release();
    });
}

PyObject* server_wait_ready(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        if (!wait_ready(state_of(self))) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* server_shutdown(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        // This only asks the server to drain and returns at once; the runtime stays until stop()
        // disposes of it.
        if (!shutdown_server(state_of(self))) return nullptr;
        Py_RETURN_NONE;
    });
}

constexpr py::Param kForceParams[] = {{"timeout_secs"}};
constexpr py::Signature kForce{"force_shutdown", kForceParams};

PyObject* server_force_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kForce.parse(args, nargs, kwnames, a)) return nullptr;
        auto secs = a.f64_or(0, 10.0);
        if (!secs) return nullptr;
        // 2^64 seconds: no duration of ours holds more.
        if (!std::isfinite(*secs) || *secs < 0.0 || *secs >= 18446744073709551616.0) {
            return py::value_error(
                "timeout_secs must be a finite, non-negative number of seconds below 2**64");
        }
        auto o = force_shutdown_server(state_of(self), runtime::duration_from_secs_f64(*secs));
        if (!o) return nullptr;
        // NoHandle counts as "clean", so forcing a server that never started succeeds. A call from
        // one of the server's own handler threads gives "timeout" without waiting.
        return py::str(*o == Outcome::NotClean ? "timeout" : "clean").release();
    });
}

PyObject* server_enter(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        if (!start_server(state_of(self))) return nullptr;
        return py::Ref::borrow(self).release();
    });
}

constexpr py::Param kExitParams[] = {
    {"_exc_type", py::required}, {"_exc_value", py::required}, {"_traceback", py::required}};
constexpr py::Signature kExit{"__exit__", kExitParams};

PyObject* server_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kExit.parse(args, nargs, kwnames, a)) return nullptr;
        if (!stop_server(state_of(self), StopMode::Member)) return nullptr;
        // False tells Python not to swallow an exception raised inside the with block.
        Py_RETURN_FALSE;
    });
}

PyObject* get_state(PyObject* self, void*) noexcept {
    return py::guard([&]() -> PyObject* {
        auto word = state_word(state_of(self));
        if (!word) return nullptr;
        return py::str(*word).release();
    });
}

PyObject* get_addr(PyObject* self, void*) noexcept {
    return py::guard([&]() -> PyObject* {
        ServerState& st = state_of(self);
        // start fills the address and stop() clears it, whereas wait and force_shutdown leave it,
        // so it can still be set after the server has ended.
        auto addr_lock = lock_slot(st.addr_mutex);
        if (!addr_lock) return nullptr;
        if (!st.addr) Py_RETURN_NONE;
        return py::str(*st.addr).release();
    });
}

PyObject* server_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        ServerState& st = state_of(self);
        auto addr_lock = lock_slot(st.addr_mutex);
        if (!addr_lock) return nullptr;
        // Because stop() clears the address, a server that ran and was stopped shows this text
        // too.
        if (!st.addr) return py::str("<Server not started>").release();
        return py::str(fmt::format("<Server {}>", *st.addr)).release();
    });
}

PyMethodDef kMethods[] = {
    {"start", server_start, METH_NOARGS, "start($self)\n--\n\n"},
    {"stop", server_stop, METH_NOARGS, "stop($self)\n--\n\n"},
    {"wait_ready", server_wait_ready, METH_NOARGS, "wait_ready($self)\n--\n\n"},
    {"shutdown", server_shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"force_shutdown", py::cfunc(server_force_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "force_shutdown($self, timeout_secs=10.0)\n--\n\n"},
    {"wait", server_wait, METH_NOARGS, "wait($self)\n--\n\n"},
    {"__enter__", server_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", py::cfunc(server_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"addr", get_addr, nullptr, nullptr, nullptr},
    {"state", get_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&server_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&server_repr)},
    {0, nullptr},
};

}  // namespace

int PyServer::traverse(visitproc visit, void* arg) noexcept {
    // Py_VISIT skips a null handler and returns early on a nonzero visit result. A running
    // server's service holds a second reference that is not reported here, so the collector sees
    // the handler as reachable from outside and leaves the cycle alone.
    if (state) Py_VISIT(state->handler.get());
    return 0;
}

void PyServer::clear() noexcept {
    // The state itself stays, so other members still work on a cleared object, but a later start
    // of a server configured with a handler raises.
    if (state) state->handler.reset();
}

// The defaults in this signature are text only; the ones that take effect are in
// parse_server_args, and the two must be changed together.
py::Class<PyServer> kServer{
    {"builtins.Server",
     "Server(root, bind=\"127.0.0.1\", port=8000, policy=None, handler=None, public=False, "
     "max_connections=64, max_file_streams=32, max_python_callbacks=8, header_timeout_secs=10, "
     "connection_total_timeout_secs=60, handler_timeout_secs=30, "
     "graceful_shutdown_timeout_secs=10, request_body_mode=\"reject\", "
     "max_request_body_bytes=0, body_timeout_secs=30, incomplete_body_policy=\"close\")\n--\n\n",
     kSlots}};

}  // namespace corvane::native
