#include "server/server_registry.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/wait.hpp"
#include "runtime/race.hpp"
#include "server/server_control.hpp"

namespace corvane::native {

namespace {

using Clock = std::chrono::steady_clock;

// How long the exit hook waits for a background stop beyond its own bound.
constexpr auto kReaperSlack = std::chrono::seconds(2);

struct Reapers {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t running = 0;
    Clock::time_point done_by{};  // when the last one should have ended
};

Reapers& reapers() {
    static Reapers r;
    return r;
}

struct LiveServers {
    std::mutex mutex;
    std::vector<std::weak_ptr<ServerState>> list;
};

LiveServers& live_servers() {
    static LiveServers l;
    return l;
}

// Exit hook: waits for background stops until they end or should have ended.
void wait_for_reapers() {
    Reapers& r = reapers();
    Clock::time_point done_by;
    {
        std::lock_guard lock(r.mutex);
        if (r.running == 0) return;
        done_by = r.done_by;
    }
    const auto bound = std::max(done_by - Clock::now(), Clock::duration::zero());
    py::Waiting w;
    const py::WaitEnd end = w.until(
        [&r](auto slice) {
            std::unique_lock lock(r.mutex);
            return r.cv.wait_for(lock, slice, [&r] { return r.running == 0; });
        },
        bound);
    if (end == py::WaitEnd::Interrupted) PyErr_Clear();  // exiting anyway
}

// At interpreter exit, while the interpreter still works: every live server of this
// process is stopped and its runtime disposed of, waiting for its handlers a bounded
// time, so no thread of ours is left to reach for the GIL during finalisation unless
// a handler is stuck (it then parks there).
void stop_live_servers() {
    std::vector<std::shared_ptr<ServerState>> live;
    {
        LiveServers& l = live_servers();
        std::lock_guard lock(l.mutex);
        for (const auto& w : l.list) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
        l.list.clear();
    }
    for (const auto& s : live) {
        if (s->inherited()) continue;
        if (!py::guard([&] { return stop_server(*s, StopMode::Exit); })) PyErr_Clear();
    }
    wait_for_reapers();
    live.clear();
}

// A forked child has none of the parent's threads: the registry's locks are taken
// across the fork so the child never inherits them held, and no background stop of
// the parent is waited for there.
void before_fork() noexcept {
    live_servers().mutex.lock();
    reapers().mutex.lock();
}

void after_fork_parent() noexcept {
    reapers().mutex.unlock();
    live_servers().mutex.unlock();
}

void after_fork_child() noexcept {
    reapers().running = 0;
    reapers().mutex.unlock();
    live_servers().mutex.unlock();
}

}  // namespace

void track(const std::shared_ptr<ServerState>& state) {
    LiveServers& l = live_servers();
    std::lock_guard lock(l.mutex);
    std::erase_if(l.list, [](const std::weak_ptr<ServerState>& w) { return w.expired(); });
    l.list.push_back(state);
}

void install_exit_hook() {
    static bool installed = false;  // GIL held
    if (installed) return;
    py::add_exit_hook(&stop_live_servers);
    (void)pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);
    installed = true;
}

void reap_later(std::optional<server::ServerHandle> handle, std::optional<RunningRuntime> rt,
                runtime::Duration bound) {
    Reapers& r = reapers();
    {
        std::lock_guard lock(r.mutex);
        ++r.running;
        const auto by = runtime::deadline_after(runtime::deadline_after(bound), kReaperSlack);
        r.done_by = std::max(r.done_by, by);
    }
    auto work = [handle = std::move(handle), rt = std::move(rt), bound]() mutable {
        if (rt) {
            if (handle) {
                (void)rt->runtime.block_on(
                    runtime::with_timeout(bound, server::ServerHandle::wait(std::move(*handle))));
            }
            rt->dispose();
            // The handler that asked for the stop returns meanwhile.
            while (rt->threads && !rt->threads->wait_ended_for(std::chrono::seconds(1))) {
            }
        }
        handle.reset();
        rt.reset();
        Reapers& done = reapers();
        std::lock_guard lock(done.mutex);
        --done.running;
        done.cv.notify_all();
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (...) {
        // No thread to be had: drop everything here; a runtime disposed of on its own
        // pool thread hands the disposal on by itself.
        {
            std::lock_guard lock(r.mutex);
            --r.running;
        }
        throw;
    }
}

}  // namespace corvane::native
