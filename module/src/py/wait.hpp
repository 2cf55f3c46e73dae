#pragma once
// Every blocking wait of a Python thread goes through Waiting: the GIL is given up
// for the wait, and at least every 50 ms the thread takes it back for a moment to
// run the signal handlers, so Ctrl+C reaches a thread blocked here.
//
// - Signals::Raise: a handler that raises (KeyboardInterrupt) ends the wait; the
//   exception is pending once the Waiting scope ends.
// - Signals::Defer: for waits that cannot raise (a destructor): Ctrl+C ends the wait
//   and is raised again right after, at the interpreter's next check.
//
// Taking the GIL back parks the thread for good once finalisation has begun
// (py::restore_thread).

#include <chrono>
#include <optional>

#include "py/gil.hpp"
#include "py/python.hpp"

namespace corvane::py {

inline constexpr auto kSignalPoll = std::chrono::milliseconds(50);

enum class Signals { Raise, Defer };
enum class WaitEnd { Done, TimedOut, Interrupted };

class Waiting {
public:
    using Clock = std::chrono::steady_clock;

    explicit Waiting(Signals mode = Signals::Raise) noexcept;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Takes the GIL for a moment and runs the signal handlers. True when the wait is
    // to end (Raise: a handler raised; Defer: Ctrl+C came); it stays so afterwards.
    bool interrupted() noexcept;

    // Calls step(slice) until it returns true (done), `bound` has passed, or a signal
    // ends the wait. `step` waits at most `slice` (<= 50 ms) for its condition, with
    // no GIL. Without a bound it waits as long as it takes.
    template <class Step>
    WaitEnd until(Step&& step, std::optional<Clock::duration> bound = std::nullopt) {
        const auto start = Clock::now();
        for (;;) {
            Clock::duration slice = kSignalPoll;
            if (bound) {
                const auto left = *bound - (Clock::now() - start);
                if (left <= Clock::duration::zero()) return step(Clock::duration::zero())
                                                                ? WaitEnd::Done
                                                                : WaitEnd::TimedOut;
                if (left < slice) slice = left;
            }
            if (step(slice)) return WaitEnd::Done;
            if (interrupted()) return WaitEnd::Interrupted;
        }
    }

private:
    Signals mode_;
    bool finalizer_;
    bool ended_ = false;
    PyThreadState* saved_;
};

}  // namespace corvane::py
