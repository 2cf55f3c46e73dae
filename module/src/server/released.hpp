#pragma once
// The GIL given up by a Python thread for a blocking wait of the server API (a wait
// for the server, for a slot's lock, for request-body data), with a way to run the
// signal handlers meanwhile. Taking the GIL back parks the thread for good once
// finalisation has begun (py::restore_thread).

#include "py/gil.hpp"
#include "py/python.hpp"

namespace corvane::native {

class Released {
public:
    Released() noexcept : finalizer_(py::is_finalizing()), saved_(PyEval_SaveThread()) {}
    ~Released() { py::restore_thread(saved_, finalizer_); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

    // Takes the GIL back for a moment to run the signal handlers, so that Ctrl+C
    // reaches a thread blocked here. True when one raised: the exception is pending
    // once the scope ends.
    bool signalled() noexcept {
        py::restore_thread(saved_, finalizer_);
        const bool raised = PyErr_CheckSignals() < 0;
        saved_ = PyEval_SaveThread();
        return raised;
    }

private:
    bool finalizer_;
    PyThreadState* saved_;
};

}  // namespace corvane::native
