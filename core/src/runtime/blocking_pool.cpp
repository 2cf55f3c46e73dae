#include "runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace corvane::runtime {

namespace detail {

// Shared by the pool object and every thread, so a retiring thread never touches
// freed state however late it runs.
//
// Idle accounting: a submit that finds an idle thread claims it (idle - 1) and leaves
// a notification token; an idle thread leaves its wait only with a token, on
// shutdown, or when keep_alive passes without one (then it retires). So two jobs
// submitted back to back never both count on the same idle thread.
struct PoolShared {
    explicit PoolShared(BlockingPoolOptions o) : options(std::move(o)) {
        if (options.max_threads == 0) options.max_threads = 1;
    }

    BlockingPoolOptions options;
    mutable std::mutex mutex;
    std::condition_variable work_cv;
    std::condition_variable exit_cv;
    std::deque<std::unique_ptr<PoolJob>> queue;
    std::list<std::thread> handles;  // threads not yet joined or detached
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t tokens = 0;
    bool stopping = false;
};

namespace {

thread_local const PoolShared* tls_pool = nullptr;

void run_hook(const std::function<void()>& hook) noexcept {
    if (!hook) return;
    try {
        hook();
    } catch (...) {
    }
}

void worker_main(std::shared_ptr<PoolShared> sh, std::list<std::thread>::iterator self) {
    tls_pool = sh.get();
    run_hook(sh->options.on_thread_start);

    bool retire = false;
    std::unique_lock lock(sh->mutex);
    for (;;) {
        if (!sh->queue.empty()) {
            std::unique_ptr<PoolJob> job = std::move(sh->queue.front());
            sh->queue.pop_front();
            lock.unlock();
            job->run();
            job.reset();
            lock.lock();
            continue;
        }
        if (sh->stopping) break;

        ++sh->idle;
        const Deadline until = deadline_after(sh->options.keep_alive);
        for (;;) {
            if (sh->tokens > 0) {
                --sh->tokens;  // the submitter already took us off the idle count
                break;
            }
            if (sh->stopping) {
                --sh->idle;
                break;
            }
            if (sh->work_cv.wait_until(lock, until) == std::cv_status::timeout &&
                sh->tokens == 0 && !sh->stopping) {
                --sh->idle;
                retire = true;
                break;
            }
        }
        if (retire) break;
    }
    lock.unlock();

    run_hook(sh->options.on_thread_stop);

    lock.lock();
    --sh->threads;
    if (retire && !sh->stopping) {
        // Nobody will join us: let the thread go. shutdown() joins the others.
        self->detach();
        sh->handles.erase(self);
    }
    sh->exit_cv.notify_all();
    tls_pool = nullptr;
}

}  // namespace
}  // namespace detail

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : shared_(std::make_shared<detail::PoolShared>(std::move(options))) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<detail::PoolJob> job) {
    auto& sh = *shared_;
    std::unique_lock lock(sh.mutex);
    if (sh.stopping) {
        lock.unlock();
        job.reset();  // reported as cancelled
        return;
    }
    sh.queue.push_back(std::move(job));
    if (sh.idle > 0) {
        --sh.idle;
        ++sh.tokens;
        sh.work_cv.notify_one();
        return;
    }
    if (sh.threads >= sh.options.max_threads) return;  // waits for a busy thread

    auto it = sh.handles.emplace(sh.handles.end());
    try {
        *it = std::thread(detail::worker_main, shared_, it);
        ++sh.threads;
    } catch (...) {
        sh.handles.erase(it);
        if (sh.threads == 0) {
            // No thread will ever take it.
            std::unique_ptr<detail::PoolJob> lost = std::move(sh.queue.back());
            sh.queue.pop_back();
            lock.unlock();
            lost.reset();
        }
    }
}

void BlockingPool::shutdown() noexcept {
    auto& sh = *shared_;
    std::deque<std::unique_ptr<detail::PoolJob>> dropped;
    std::list<std::thread> handles;
    {
        std::lock_guard lock(sh.mutex);
        sh.stopping = true;
        dropped.swap(sh.queue);
        handles.swap(sh.handles);
        sh.work_cv.notify_all();
    }
    dropped.clear();

    const auto me = std::this_thread::get_id();
    for (auto& t : handles) {
        if (!t.joinable()) continue;
        if (t.get_id() == me) {
            t.detach();
        } else {
            t.join();
        }
    }
    // Threads that were retiring when the handles were taken have been joined above;
    // wait for the count anyway, for a caller racing with another shutdown.
    const std::size_t self = on_pool_thread() ? 1 : 0;
    std::unique_lock lock(sh.mutex);
    sh.exit_cv.wait(lock, [&] { return sh.threads <= self; });
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->idle;
}

std::size_t BlockingPool::queued_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
}

bool BlockingPool::on_pool_thread() const noexcept { return detail::tls_pool == shared_.get(); }

}  // namespace corvane::runtime
