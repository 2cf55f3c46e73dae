#include "server/handler_threads.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "py/gil.hpp"
#include "runtime/cpu_mask.hpp"
#include "server/callback_service.hpp"
#include "server/result_box.hpp"

namespace corvane::native {

namespace {

using Clock = std::chrono::steady_clock;

// How long a watcher lets a drainer go without starting a job while jobs wait.
constexpr auto kWatchTick = std::chrono::milliseconds(2);
// Ticks a runnable drainer may hold jobs up before a watcher joins it anyway.
constexpr int kStallTicks = 10;
// How long a drainer that emptied the queue stays awake for the next job: yielding on
// one CPU, where the I/O worker that makes it needs this CPU; polling on more, where a
// yield may give the CPU away for a whole time slice while the job waits unseen.
constexpr auto kYieldSpin = std::chrono::microseconds(50);
constexpr auto kPollSpin = std::chrono::microseconds(20);

thread_local std::uint64_t t_owner = 0;

// The interpreter ends a thread that reaches for the GIL during finalisation by
// unwinding it (inside a handler, for one); our frames cannot be unwound, so such a
// thread stays here until the process ends.
[[noreturn]] void park_for_good() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Whether thread `tid` of this process is running or waiting for a CPU (not blocked).
bool runnable(pid_t tid) noexcept {
    if (tid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // "tid (comm) S ...": the state follows the last ')'.
    const char* p = std::strrchr(buf, ')');
    return p && p[1] == ' ' && p[2] == 'R';
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// On one CPU the I/O worker and the handler threads hand each other runs of work: a
// thread woken by the other (a job queued, a result posted) waits for the CPU instead
// of preempting the one that woke it in the middle of its run. Batch threads are
// preempted by the tick only, so a slow handler still gives the CPU up within a slice.
void run_as_batch_thread() noexcept {
    sched_param p{};
    p.sched_priority = 0;
    (void)::sched_setscheduler(0, SCHED_BATCH, &p);  // best effort
}

server::ServiceError shutting_down() {
    return server::ServiceError::internal("interpreter is shutting down");
}

}  // namespace

struct HandlerThreads::Core : std::enable_shared_from_this<HandlerThreads::Core> {
    Core(PyInterpreterState* i, std::size_t p, std::size_t max, std::uint64_t o)
        : interp(i), permits(p == 0 ? 1 : p), max_threads(max == 0 ? 1 : max), owner(o),
          cpus(runtime::CpuMask::of_this_thread()), one_cpu(cpus.count() <= 1) {}

    PyInterpreterState* const interp;
    const std::size_t permits;
    const std::size_t max_threads;
    const std::uint64_t owner;
    // The CPUs of the thread that made the set: a thread spawned from a pinned I/O
    // worker would otherwise inherit that worker's one CPU and compete with it.
    const runtime::CpuMask cpus;
    const bool one_cpu;

    std::mutex mutex;
    std::condition_variable park_cv;   // parked threads
    std::condition_variable watch_cv;  // the watcher
    std::deque<HandlerJob> queue;
    std::atomic<std::size_t> queued{0};  // queue.size(), for spinners
    std::size_t threads = 0;             // made and not ended
    std::size_t parked = 0;
    std::size_t wakes = 0;  // park_cv notifications not yet taken
    std::size_t spinning = 0;
    std::size_t drainers = 0;
    std::size_t held = 0;  // permits taken by running, not abandoned, handlers
    bool watcher = false;
    bool watcher_idle = false;  // in its long sleep
    bool closed = false;
    std::uint64_t started = 0;  // jobs taken by drainers
    pid_t last_tid = 0;         // the thread that took the last one
    std::uint64_t generation = 0;  // bumped when a watcher joins a held-up drainer

    std::atomic<std::size_t> alive{0};
    mutable std::mutex ended_mutex;
    mutable std::condition_variable ended_cv;

    // What a caller does after unlocking, so the lock is never held across a wake-up.
    enum class Summon { None, Wake, Spawn };

    // Mutex held. A queued job could start now: a permit is free.
    bool work() const noexcept { return !queue.empty() && held < permits; }

    // Mutex held. Gets a thread to drain or to watch: a parked one, else a new one
    // while below the bound.
    Summon summon_locked() {
        if (parked > wakes) {
            ++wakes;
            return Summon::Wake;
        }
        if (threads >= max_threads) return Summon::None;
        ++threads;
        alive.fetch_add(1, std::memory_order_acq_rel);
        return Summon::Spawn;
    }

    // Mutex not held.
    void act(Summon s) {
        if (s == Summon::Wake) park_cv.notify_one();
        if (s == Summon::Spawn) start_thread();
    }

    void start_thread();
    void thread_main();
    bool watch(std::unique_lock<std::mutex>& l);
    void drain(std::unique_lock<std::mutex>& l, py::ThreadState& ts);
};

void HandlerThreads::Core::start_thread() {
    try {
        std::thread([self = shared_from_this()] {
            t_owner = self->owner;
            self->cpus.apply_to_this_thread();
            if (self->one_cpu) run_as_batch_thread();
            self->thread_main();
            std::lock_guard lock(self->ended_mutex);
            self->alive.fetch_sub(1, std::memory_order_acq_rel);
            self->ended_cv.notify_all();
        }).detach();
    } catch (...) {
        // No thread to be had: the jobs wait for the threads there are.
        {
            std::lock_guard lock(mutex);
            --threads;
        }
        std::lock_guard lock(ended_mutex);
        alive.fetch_sub(1, std::memory_order_acq_rel);
        ended_cv.notify_all();
    }
}

void HandlerThreads::Core::thread_main() {
    try {
        py::ThreadState ts(interp);
        std::unique_lock l(mutex);
        for (;;) {
            if (work() && drainers == 0) {
                drain(l, ts);
                continue;
            }
            if (closed && queue.empty()) break;
            if (drainers > 0 && !watcher) {
                if (watch(l)) drain(l, ts);
                continue;
            }
            ++parked;
            park_cv.wait(l);
            --parked;
            if (wakes > 0) --wakes;
        }
        --threads;
        l.unlock();
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
}

bool HandlerThreads::Core::watch(std::unique_lock<std::mutex>& l) {
    // Ticks while there is something to watch; after a run of ticks that found the
    // queue empty it sleeps until a job comes (submit wakes it). With no drainer it is
    // the first thread a new job wakes.
    constexpr int kIdleAfter = 20;
    watcher = true;
    std::uint64_t seen = started;
    int empty_ticks = 0;
    int stalled_ticks = 0;
    bool take = false;
    for (;;) {
        if (empty_ticks >= kIdleAfter) {
            watcher_idle = true;
            watch_cv.wait(l);
            watcher_idle = false;
            empty_ticks = 0;
            seen = started;
        } else {
            watch_cv.wait_for(l, kWatchTick);
        }
        if (closed && queue.empty()) break;
        if (!work()) {
            ++empty_ticks;
            seen = started;
            continue;
        }
        empty_ticks = 0;
        if (started != seen) stalled_ticks = 0;
        // Jobs wait with a permit free: no drainer left, or the drainer is held up in
        // one handler (an abandoned one, say), blocked (the GIL given up: sleeping,
        // waiting for I/O or a body) or for long. One that is only waiting for a CPU
        // keeps the GIL; taking over would not help.
        if (drainers == 0 ||
            (started == seen && (++stalled_ticks >= kStallTicks || !runnable(last_tid)))) {
            if (drainers > 0) ++generation;  // the held-up drainer leaves when it is back
            take = true;
            break;
        }
        seen = started;
    }
    watcher = false;
    watcher_idle = false;
    return take;
}

void HandlerThreads::Core::drain(std::unique_lock<std::mutex>& l, py::ThreadState& ts) {
    ++drainers;
    const pid_t tid = gettid();
    for (;;) {
        const std::uint64_t mine = generation;
        // A watcher for this drainer, unless one is already there.
        const Summon summon = work() && !watcher ? summon_locked() : Summon::None;
        l.unlock();
        act(summon);
        bool other = false;
        bool owed = false;  // a permit this thread gives back
        bool leave = false;
        bool poke = false;
        {
            py::Gil gil(ts);
            for (;;) {
                l.lock();
                if (owed) {
                    --held;
                    owed = false;
                }
                // A drainer that was joined while held up leaves the queue to the
                // newer one: two would trade the GIL every switch interval, each
                // holding a started job meanwhile.
                other = mine != generation;
                if (!work() || other) break;
                HandlerJob job = std::move(queue.front());
                queue.pop_front();
                queued.store(queue.size(), std::memory_order_relaxed);
                ++started;
                last_tid = tid;
                // A call given up before it started is dropped unrun; the permit is
                // taken under the lock, so the drainers never take more than there are.
                const bool run = job.done->start();
                if (run) ++held;
                l.unlock();
                if (!run) {
                    job = HandlerJob{};
                    continue;
                }
                server::ServiceResult r = err(shutting_down());
                if (gil.held()) {
                    try {
                        r = PythonCallbackService::call_python_callback(*job.handler,
                                                                        std::move(job.request));
                    } catch (abi::__forced_unwind&) {
                        park_for_good();
                    }
                }
                // Abandoned, the call gave its permit back at the 504 already.
                owed = job.done->returned();
                if (job.box) {
                    job.box->deliver(std::move(job.done), std::move(r));
                } else {
                    job.done->finish(std::move(r));
                }
                // The handler reference is dropped under the GIL held here.
                job = HandlerJob{};
            }
            --drainers;
            // Jobs queued but no permit free: the next permit given back brings a
            // drainer, so no spinning for it.
            leave = other || !queue.empty();
            // The newer drainer may have left for want of the permit given back here.
            poke = other && work() && watcher;
            if (poke) watcher_idle = false;
            if (!leave) ++spinning;
            l.unlock();
        }
        if (poke) watch_cv.notify_one();
        if (leave) {
            l.lock();
            return;
        }
        // Awake for a moment without the GIL: the next request is likely close.
        const auto until = Clock::now() + (one_cpu ? kYieldSpin : kPollSpin);
        while (queued.load(std::memory_order_relaxed) == 0 && Clock::now() < until) {
            if (one_cpu) {
                sched_yield();
            } else {
                cpu_relax();
            }
        }
        l.lock();
        --spinning;
        if (!work() || drainers > 0) return;
        ++drainers;
    }
}

HandlerThreads::HandlerThreads(PyInterpreterState* interp, std::size_t permits,
                               std::size_t max_threads, std::uint64_t owner)
    : core_(std::make_shared<Core>(interp, permits, max_threads, owner)) {}

HandlerThreads::~HandlerThreads() { close(); }

void HandlerThreads::submit(HandlerJob job) {
    Core& c = *core_;
    Core::Summon summon = Core::Summon::None;
    bool wake_watcher = false;
    {
        std::unique_lock l(c.mutex);
        if (c.closed) {
            l.unlock();
            job.done->finish(err(shutting_down()));
            return;
        }
        c.queue.push_back(std::move(job));
        c.queued.store(c.queue.size(), std::memory_order_relaxed);
        if (c.held >= c.permits) {
            // It waits for a permit; whoever gives one back summons a drainer.
        } else if (c.spinning > 0 || (c.drainers == 0 && c.wakes > 0)) {
            // A drainer between batches, or one being woken, takes it.
        } else if (c.drainers == 0) {
            // A parked thread drains (one wake-up); the watcher only when none is
            // parked, so it goes on watching instead of needing a successor.
            if (c.parked > c.wakes || !c.watcher) {
                summon = c.summon_locked();
            }
            if (summon == Core::Summon::None && c.watcher) {
                c.watcher_idle = false;
                wake_watcher = true;
            }
        } else if (!c.watcher) {
            summon = c.summon_locked();  // a watcher for the drainer
        } else if (c.watcher_idle) {
            c.watcher_idle = false;
            wake_watcher = true;
        }
    }
    if (wake_watcher) c.watch_cv.notify_one();
    c.act(summon);
}

void HandlerThreads::give_up(CallState& call) noexcept {
    if (!call.give_up()) return;
    Core& c = *core_;
    Core::Summon summon = Core::Summon::None;
    bool wake_watcher = false;
    {
        std::lock_guard l(c.mutex);
        --c.held;
        // The drainer may be the thread still inside the abandoned handler: the
        // watcher takes over next to it, or a thread comes to watch.
        if (c.work()) {
            if (c.watcher) {
                c.watcher_idle = false;
                wake_watcher = true;
            } else {
                summon = c.summon_locked();
            }
        }
    }
    if (wake_watcher) c.watch_cv.notify_one();
    c.act(summon);
}

void HandlerThreads::close() noexcept {
    if (!core_) return;
    std::lock_guard l(core_->mutex);
    core_->closed = true;
    core_->park_cv.notify_all();
    core_->watch_cv.notify_all();
}

void HandlerThreads::adopt_worker() const noexcept {
    if (core_->one_cpu) run_as_batch_thread();
}

std::size_t HandlerThreads::running() const noexcept {
    return core_->alive.load(std::memory_order_acquire);
}

bool HandlerThreads::wait_ended_for(runtime::Duration d) const {
    std::unique_lock l(core_->ended_mutex);
    return core_->ended_cv.wait_for(l, d, [this] {
        return core_->alive.load(std::memory_order_acquire) == 0;
    });
}

std::uint64_t current_pool_owner() noexcept { return t_owner; }

}  // namespace corvane::native
