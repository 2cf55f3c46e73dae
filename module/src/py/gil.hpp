#pragma once
// The GIL: releasing it around blocking work, and taking it on threads of our own.
//
// - AllowThreads: on a Python thread, release the GIL for a scope (waits on mutexes,
//   futures, joins and I/O must never hold it).
// - ThreadState + Gil: a thread of ours (a pool thread) keeps one PyThreadState for
//   its whole life and takes the GIL through it for each piece of Python work;
//   making a fresh thread state per call is several times slower.
// - is_exiting(): at interpreter exit a thread that waits for the GIL never gets it.
//   Check before taking it; Gil does.
// - add_exit_hook: work to run at interpreter exit while the interpreter still works
//   (stopping live servers), from an atexit callback registered at import.

#include <cstdint>

#include "py/python.hpp"

namespace corvane::py {

// Whether finalisation has begun. Safe to call without the GIL.
bool is_finalizing() noexcept;

// PyEval_RestoreThread(saved) for a thread that gave the GIL up. Once finalisation
// has begun, the interpreter ends any other thread that waits for the GIL by
// unwinding its stack, which cannot pass our frames (the process would abort): such
// a thread parks here for good instead. `finalizer`: finalisation had begun when the
// thread gave the GIL up, so it is the finalising thread and takes the GIL as usual.
void restore_thread(PyThreadState* saved, bool finalizer) noexcept;

class AllowThreads {
public:
    AllowThreads() noexcept : finalizer_(is_finalizing()), saved_(PyEval_SaveThread()) {}
    ~AllowThreads() { restore_thread(saved_, finalizer_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    bool finalizer_;
    PyThreadState* saved_;
};

// Whether the interpreter is going away: our exit hooks have started, or
// finalisation has begun. Safe to call without the GIL.
bool is_exiting() noexcept;

// The thread state a thread of ours keeps for its life. Create it ON that thread
// (the state is bound to the creating thread), with or without the GIL, and destroy
// it on the same thread without the GIL. During interpreter exit the state is left
// to the interpreter, which frees every thread state when it is torn down.
class ThreadState {
public:
    explicit ThreadState(PyInterpreterState* interp) noexcept;
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    // False when the interpreter could not make one (out of memory).
    bool valid() const noexcept { return state_ != nullptr; }
    PyThreadState* get() const noexcept { return state_; }

private:
    PyThreadState* state_;
};

// Takes the GIL with a kept thread state for a scope; gives it back at the end.
// Not reentrant: the thread must not hold the GIL already. When the interpreter is
// exiting the GIL is not taken and held() is false: skip the Python work (and leave
// any Python references alone).
class Gil {
public:
    explicit Gil(ThreadState& state) noexcept;
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

    bool held() const noexcept { return held_; }

private:
    PyThreadState* state_;
    bool held_ = false;
};

using ExitHook = void (*)();

// Runs `hook` at interpreter exit, with the GIL held, before finalisation starts;
// hooks run in reverse order of registration. Call with the GIL held.
void add_exit_hook(ExitHook hook);

// Registers the atexit callback that runs the hooks; once per process, from the
// module entry.
Result<void> install_exit_callback() noexcept;

}  // namespace corvane::py
