#include "py/wait.hpp"

namespace corvane::py {

Waiting::Waiting(Signals mode) noexcept
    : mode_(mode), finalizer_(is_finalizing()), saved_(PyEval_SaveThread()) {}

Waiting::~Waiting() { restore_thread(saved_, finalizer_); }

bool Waiting::interrupted() noexcept {
    if (ended_) return true;
    // The finalising thread has no signal handlers left to run.
    if (finalizer_) return false;
    restore_thread(saved_, finalizer_);
    if (mode_ == Signals::Raise) {
        ended_ = PyErr_CheckSignals() < 0;
    } else if (PyOS_InterruptOccurred()) {
        // Seen (and cleared) here: tripped again for the interpreter to raise.
        PyErr_SetInterrupt();
        ended_ = true;
    }
    saved_ = PyEval_SaveThread();
    return ended_;
}

}  // namespace corvane::py
