#pragma once
// The start/stop/wait state machine of _native.Server over its ServerState: what the
// members do, without the argument handling.
//
// Every wait releases the GIL and answers Ctrl+C (py::Waiting): an interrupted member
// raises KeyboardInterrupt and leaves what it has not finished for a later stop().
// In a child forked after the start every member treats the inherited server as
// stopped and touches nothing of it.

#include <string_view>

#include "py/python.hpp"
#include "runtime/time.hpp"
#include "server/server_state.hpp"

namespace corvane::native {

py::Result<void> start_server(ServerState& st);

enum class StopMode {
    Member,  // stop(), __exit__: waits for running handlers as long as they take
    Exit,    // the exit hook: waits for them at most a few seconds
};
py::Result<void> stop_server(ServerState& st, StopMode mode);

// How wait() and force_shutdown() ended: no handle to stop, a Clean end of the
// server task in time, or any other end (or none in time).
enum class Outcome { NoHandle, Clean, NotClean };
py::Result<Outcome> wait_server(ServerState& st);
py::Result<Outcome> force_shutdown_server(ServerState& st, runtime::Duration grace);

// wait_ready(): raises the LifecycleError of the state it finds.
py::Result<void> wait_ready(ServerState& st);
py::Result<void> shutdown_server(ServerState& st);
// The `state` word.
py::Result<std::string_view> state_word(ServerState& st);

}  // namespace corvane::native
