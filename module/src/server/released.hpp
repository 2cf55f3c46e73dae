#pragma once
// The GIL given up by a Python thread for a blocking wait that polls for signals
// itself (the client's exchange): py::Waiting under the name its callers use.

#include "py/wait.hpp"

namespace corvane::native {

class Released : public py::Waiting {
public:
    Released() noexcept : py::Waiting(py::Signals::Raise) {}

    // Takes the GIL back for a moment to run the signal handlers. True when one
    // raised: the exception is pending once the scope ends.
    bool signalled() noexcept { return interrupted(); }
};

}  // namespace corvane::native
