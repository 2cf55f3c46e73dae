/*
 * Passes the GIL between threads and keeps them away from it during interpreter shutdown. Shutdown
 * shows in two steps: the atexit callback sets g_exiting and runs the hooks, and later the
 * interpreter itself reports finalisation. ThreadState and Gil test both through is_exiting(),
 * then go through restore_thread, which covers finalisation starting after that test. A Gil
 * borrows its ThreadState's pointer, so the ThreadState must outlive it.
 */
#include "py/gil.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace corvane::py {

namespace {

std::atomic<bool> g_exiting{false};
// Touched only with the GIL held.
std::vector<ExitHook>& exit_hooks() {
    static std::vector<ExitHook> hooks;
    return hooks;
}
bool g_callback_installed = false;

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    // The same check under its earlier name (public spelling since 3.13).
    return _Py_IsFinalizing() != 0;
#endif
}

PyObject* run_exit_hooks(PyObject*, PyObject*) noexcept {
    // Set before the hooks run, so a thread that a hook waits for sees is_exiting() and skips the
    // GIL.
    g_exiting.store(true, std::memory_order_release);
    auto& hooks = exit_hooks();
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
    // Hooks return nothing; an exception one leaves pending is reported here, after all have run.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_native_at_exit", run_exit_hooks, METH_NOARGS, nullptr};

}  // namespace

bool is_finalizing() noexcept { return interpreter_finalizing(); }

void restore_thread(PyThreadState* saved, bool finalizer) noexcept {
    // The finalising thread must skip the loop below: the check stays true for it, so it would
    // park forever.
    if (finalizer) {
        PyEval_RestoreThread(saved);
        return;
    }
    const auto park = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    while (interpreter_finalizing()) park();
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        // Finalisation began while this thread waited for the GIL: it stays here
        // until the process ends.
        for (;;) park();
    }
}

bool is_exiting() noexcept {
    return g_exiting.load(std::memory_order_acquire) || interpreter_finalizing();
}

ThreadState::ThreadState(PyInterpreterState* interp) noexcept
    : state_(interp ? PyThreadState_New(interp) : nullptr) {}

ThreadState::~ThreadState() {
    if (!state_ || is_exiting()) return;
    restore_thread(state_, false);  // parks for good if finalisation begins meanwhile
    // Clearing needs the GIL; PyThreadState_DeleteCurrent then releases it, so no
    // PyEval_SaveThread follows.
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();
}

Gil::Gil(ThreadState& state) noexcept : state_(state.get()) {
    if (!state_ || is_exiting()) return;
    restore_thread(state_, false);
    held_ = true;
}

Gil::~Gil() {
    // The returned state is the one ThreadState already keeps, so it can be dropped.
    if (held_) PyEval_SaveThread();
}

void add_exit_hook(ExitHook hook) {
    exit_hooks().push_back(hook);
}

Result<void> install_exit_callback() noexcept {
    if (g_callback_installed) return {};
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return fail();
    Ref fn = Ref::steal(PyCFunction_New(&g_exit_def, nullptr));
    if (!fn) return fail();
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (!done) return fail();
    // Set last, so a failed attempt can be repeated.
    g_callback_installed = true;
    return {};
}

}  // namespace corvane::py
