#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "runtime/cpu_mask.hpp"

namespace corvane::runtime {

namespace detail {

namespace {
thread_local RuntimeCore* tls_worker = nullptr;
thread_local RuntimeCore* tls_pool_core = nullptr;
thread_local std::size_t tls_worker_index = 0;
}  // namespace

void LifeGate::close() noexcept {
    closed_.store(true, std::memory_order_seq_cst);
    while (inside_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

LifeGate* current_worker_gate() noexcept {
    return tls_worker != nullptr ? tls_worker->gate().get() : nullptr;
}

bool on_worker_thread() noexcept { return tls_worker != nullptr; }

RuntimeCore* RuntimeCore::current_worker() noexcept { return tls_worker; }
RuntimeCore* RuntimeCore::current_pool() noexcept { return tls_pool_core; }
std::size_t RuntimeCore::current_worker_index() noexcept { return tls_worker_index; }

namespace {

// The CPUs the process may run on, in order.
std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

void pin_current_thread(const std::vector<int>& cpus) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);  // best effort
}

}  // namespace

RuntimeCore::RuntimeCore(std::size_t workers, BlockingPoolOptions blocking)
    : worker_count_(std::max<std::size_t>(workers, 1)), gate_(std::make_shared<LifeGate>()) {
    workers_.reserve(worker_count_);
    for (std::size_t i = 0; i < worker_count_; ++i) {
        auto w = std::make_unique<Worker>();
        w->ctx.emplace();
        w->work.emplace(w->ctx->get_executor());
        workers_.push_back(std::move(w));
    }
    // Pool threads know their runtime (RuntimeHandle::current, own-thread disposal).
    auto start = std::move(blocking.on_thread_start);
    auto stop = std::move(blocking.on_thread_stop);
    // A pool thread started by a pinned worker would inherit its one CPU: it gets the
    // process's CPUs back.
    blocking.on_thread_start = [this, start = std::move(start), cpus = allowed_cpus()] {
        if (!cpus.empty()) pin_current_thread(cpus);
        tls_pool_core = this;
        if (start) start();
    };
    blocking.on_thread_stop = [stop = std::move(stop)] {
        if (stop) stop();
        tls_pool_core = nullptr;
    };
    pool_ = std::make_unique<BlockingPool>(std::move(blocking));
}

RuntimeCore::~RuntimeCore() { dispose_here(); }

Result<void, IoError> RuntimeCore::start() {
    // One worker per allowed CPU: each keeps a CPU of its own, so that two busy
    // workers never share one while another idles (the scheduler stacked them so
    // under load). With fewer workers than CPUs the kernel places them.
    const std::vector<int> cpus = allowed_cpus();
    const bool pin = workers_.size() > 1 && cpus.size() == workers_.size();
    try {
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            Worker& w = *workers_[i];
            const int cpu = pin ? cpus[i] : -1;
            w.thread = std::thread([this, &w, i, cpu] {
                if (cpu >= 0) pin_current_thread({cpu});
                tls_worker = this;
                tls_worker_index = i;
                for (;;) {
                    try {
                        w.ctx->run();
                        break;
                    } catch (...) {
                        // A handler threw; keep serving the others.
                    }
                }
                tls_worker = nullptr;
            });
        }
    } catch (const std::system_error& e) {
        dispose_here();
        return err(IoError::from_errno(e.code().value()));
    }
    return {};
}

bool RuntimeCore::owns_current_thread() const noexcept {
    return tls_worker == this || tls_pool_core == this;
}

void RuntimeCore::dispose() noexcept {
    if (!owns_current_thread()) {
        dispose_here();
        return;
    }
    // We cannot join or wait for ourselves: a thread of its own does the disposal.
    try {
        std::thread([self = shared_from_this()] { self->dispose_here(); }).detach();
    } catch (...) {
        // No thread for it: at least stop the workers; the rest goes with the last
        // reference to the runtime.
        for (auto& w : workers_) w->ctx->stop();
    }
}

void RuntimeCore::dispose_here() noexcept {
    std::call_once(dispose_once_, [this] {
        for (auto& w : workers_) {
            w->work.reset();
            w->ctx->stop();
        }
        const auto me = std::this_thread::get_id();
        for (auto& w : workers_) {
            if (!w->thread.joinable()) continue;
            if (w->thread.get_id() == me) {
                w->thread.detach();  // only when the last reference went on a worker
            } else {
                w->thread.join();
            }
        }
        // No more spawns, aborts or wake-ups from other threads into the contexts.
        gate_->close();
        // Drops every remaining task; their guards report them cancelled. A dropped
        // frame may own a socket of another worker or wake a waiter there, which queues
        // a handler on a context already shut down: a few passes drop those too, and
        // only then is any context destroyed (sockets deregister from a context that
        // is shut down but not from one that is gone).
        for (int pass = 0; pass < 4; ++pass) {
            for (auto& w : workers_) w->ctx->shutdown_services();
        }
        for (auto& w : workers_) w->ctx.reset();
        pool_->shutdown();
    });
}

}  // namespace detail

std::optional<RuntimeHandle> RuntimeHandle::current() {
    detail::RuntimeCore* core = detail::RuntimeCore::current_worker();
    if (core == nullptr) core = detail::RuntimeCore::current_pool();
    if (core == nullptr) return std::nullopt;
    auto shared = core->weak_from_this().lock();
    if (!shared) return std::nullopt;
    return RuntimeHandle(std::move(shared));
}

asio::any_io_executor RuntimeHandle::executor() const {
    return executor_of(current_worker().value_or(0));
}

asio::any_io_executor RuntimeHandle::executor_of(std::size_t worker) const {
    asio::any_io_executor ex;
    if (core_) core_->with_context(worker, [&](asio::io_context& ctx) { ex = ctx.get_executor(); });
    return ex;
}

std::optional<std::size_t> RuntimeHandle::current_worker() const noexcept {
    if (!core_ || detail::RuntimeCore::current_worker() != core_.get()) return std::nullopt;
    return detail::RuntimeCore::current_worker_index();
}

namespace {

std::size_t default_worker_count() noexcept {
    // The CPUs this process may run on (taskset, cgroup cpusets), not the machine's:
    // more workers than that only contend.
    const int count = CpuMask::of_this_thread().count();
    if (count > 0) return static_cast<std::size_t>(count);
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Result<Runtime, IoError> Runtime::create(RuntimeOptions options) {
    std::size_t workers = options.worker_threads;
    if (workers == 0) workers = default_worker_count();
    std::shared_ptr<detail::RuntimeCore> core;
    try {
        core = std::make_shared<detail::RuntimeCore>(workers, std::move(options.blocking));
    } catch (const std::system_error& e) {
        return err(IoError::from_errno(e.code().value()));
    } catch (const boost::system::system_error& e) {
        return err(IoError::from_errno(e.code().value()));
    } catch (const std::bad_alloc&) {
        return err(IoError::from_errno(ENOMEM));
    }
    if (auto started = core->start(); !started) return err(std::move(started).error());
    return Runtime(std::move(core));
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
    if (this != &other) {
        dispose();
        core_ = std::move(other.core_);
    }
    return *this;
}

Runtime::~Runtime() { dispose(); }

void Runtime::dispose() noexcept {
    if (core_) core_->dispose();
}

}  // namespace corvane::runtime
