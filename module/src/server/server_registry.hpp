#pragma once
// The process-wide side of _native.Server: the live servers that the exit hook stops
// while the interpreter still works, the background stops of servers stopped by one
// of their own handlers, and fork awareness.

#include <memory>
#include <optional>

#include "runtime/time.hpp"
#include "server/handle.hpp"
#include "server/server_state.hpp"

namespace corvane::native {

// Remembers `state` for the exit hook (a weak reference).
void track(const std::shared_ptr<ServerState>& state);

// Registers the exit hook (once; GIL held).
void install_exit_hook();

// A server stopped from one of its own handler threads cannot be waited for there:
// the wait for `handle` (at most `bound`), the disposal and the wait for the handlers
// move to a thread of their own, which the exit hook waits for (bounded). Throws when
// no thread can be made.
void reap_later(std::optional<server::ServerHandle> handle, std::optional<RunningRuntime> rt,
                runtime::Duration bound);

}  // namespace corvane::native
