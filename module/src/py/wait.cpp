#include "py/wait.hpp"

namespace corvane::py {

Waiting::Waiting(Signals mode) noexcept
    : mode_(mode), finalizer_(is_finalizing()), saved_(PyEval_SaveThread()) {}

Waiting::~Waiting() { restore_thread(saved_, finalizer_); }

bool Waiting::interrupted() noexcept {
    if (ended_) return true;
    // During interpreter exit no signal is handled (and the GIL is not taken back
    // early: the exiting thread may be waiting for this one).
    if (finalizer_ || is_exiting()) return false;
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
