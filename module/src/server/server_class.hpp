#pragma once
// _native.Server: one HTTP/1.1 server, configured once by its constructor, started on
// a runtime of its own and stopped gracefully or by force. Without a handler it serves
// static files from its root; with one, every request goes to the Python handler
// through the callback service.
//
// The state lives behind a shared pointer so that the exit hook can stop every live
// server while the interpreter still works, whatever Python still holds them.

#include <memory>

#include "py/python.hpp"
#include "py/types.hpp"

namespace corvane::native {

struct ServerState;

struct PyServer {
    std::shared_ptr<ServerState> state;

    // The handler is the one Python reference a server holds; a handler that refers
    // back to its server forms a cycle the collector must see.
    int traverse(visitproc visit, void* arg) noexcept;
    void clear() noexcept;
};

extern py::Class<PyServer> kServer;

}  // namespace corvane::native
