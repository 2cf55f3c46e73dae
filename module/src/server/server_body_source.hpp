#pragma once
// ServerBodySource: one static response body that Python code can inspect, read once
// or turn into a Response. Every access of Response.body makes a new one holding its
// own copy; taking the source (a read, to_response, Response.body_source) empties the
// object for good.

#include <memory>
#include <mutex>
#include <optional>

#include "static_files/body.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"

namespace corvane::native {

class ServerBodySource {
public:
    explicit ServerBodySource(static_files::body::BodySource source);

    // The source, leaving the object consumed; nullopt when it was consumed already.
    std::optional<static_files::body::BodySource> take();

    // Runs f(const BodySource*) under the lock: null when consumed.
    template <class F>
    auto inspect(F&& f) const {
        std::lock_guard lock(slot_->mutex);
        return f(slot_->source ? &*slot_->source : nullptr);
    }

private:
    struct Slot {
        std::mutex mutex;
        std::optional<static_files::body::BodySource> source;
    };
    std::unique_ptr<Slot> slot_;
};

extern py::Class<ServerBodySource> kServerBodySource;

// A new ServerBodySource holding `source` (GIL held).
py::Ref new_server_body_source(static_files::body::BodySource source) noexcept;

// Takes the source out of a ServerBodySource object (`o` must be one), raising
// ValueError "BodySource already consumed" when it has none left.
py::Result<static_files::body::BodySource> take_body_source(PyObject* o) noexcept;

}  // namespace corvane::native
