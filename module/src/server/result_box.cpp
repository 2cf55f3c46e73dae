#include "server/result_box.hpp"

#include "server/handler_threads.hpp"

namespace corvane::native {

// The posted flush. Dropped unrun (the worker's context shut down first), it still
// completes what it was sent for, so no call is left unfinished.
struct ResultBox::Flush {
    std::shared_ptr<ResultBox> box;

    explicit Flush(std::shared_ptr<ResultBox> b) noexcept : box(std::move(b)) {}
    Flush(Flush&&) noexcept = default;
    Flush(const Flush&) = delete;
    Flush& operator=(const Flush&) = delete;
    Flush& operator=(Flush&&) = delete;
    ~Flush() {
        if (box) box->flush_here();
    }
    void operator()() {
        std::shared_ptr<ResultBox> b = std::move(box);
        b->flush_on_worker();
    }
};

std::shared_ptr<ResultBox> ResultBox::for_this_worker(const runtime::RuntimeHandle& runtime) {
    if (!runtime.current_worker()) return nullptr;
    runtime::detail::LifeGate* gate = runtime::detail::current_worker_gate();
    if (gate == nullptr) return nullptr;
    return std::make_shared<ResultBox>(runtime, gate, runtime.executor());
}

void ResultBox::deliver(std::shared_ptr<CallState> call, server::ServiceResult result) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        ready_.emplace_back(std::move(call), std::move(result));
        post = !posted_;
        posted_ = true;
    }
    if (!post) return;
    if (!gate_->enter()) {
        flush_here();
        return;
    }
    try {
        asio::post(executor_, Flush(shared_from_this()));
    } catch (...) {
        // No memory for the post: the Flush went with it and completed the calls.
    }
    gate_->leave();
}

void ResultBox::flush_on_worker() {
    {
        std::lock_guard lock(mutex_);
        taking_.swap(ready_);
        posted_ = false;
    }
    for (Item& item : taking_) item.first->finish(std::move(item.second));
    taking_.clear();
}

void ResultBox::flush_here() noexcept {
    std::vector<Item> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(ready_);
        posted_ = false;
    }
    for (Item& item : items) item.first->finish(std::move(item.second));
}

}  // namespace corvane::native
