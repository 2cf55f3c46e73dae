#pragma once
// Shared helpers of the runtime tests: a watchdog that ends the process when a test
// hangs, a fixture with a small runtime, and polling with a bound.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace corvane::runtime::testing {

using namespace std::chrono_literals;

// Ends the process if the current test is still running after `limit`: a hang must
// fail the suite, not stall it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(m_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "test hung, aborting: %s\n", name_.c_str());
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::string name_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Polls `cond` until it holds or `limit` passes; returns whether it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline Runtime make_runtime(std::size_t workers = 4, BlockingPoolOptions blocking = {}) {
    auto rt = Runtime::create(RuntimeOptions{workers, std::move(blocking)});
    if (!rt) {
        ADD_FAILURE() << "runtime: " << rt.error().to_string();
        std::abort();
    }
    return std::move(rt).value();
}

class RuntimeTest : public ::testing::Test {
protected:
    Watchdog watchdog_;
    Runtime rt_ = make_runtime();

    // Runs the task to its end on the runtime, bounded by a generous timeout.
    template <class T>
    T run(Task<T> task) {
        auto bounded = with_timeout(std::chrono::seconds(20), std::move(task));
        auto r = rt_.block_on(std::move(bounded));
        if (!r) {
            ADD_FAILURE() << "task failed: " << r.error().message();
            std::abort();
        }
        if (!r.value()) {
            ADD_FAILURE() << "task timed out";
            std::abort();
        }
        if constexpr (!std::is_void_v<T>) return std::move(*std::move(r).value());
    }
};

}  // namespace corvane::runtime::testing
