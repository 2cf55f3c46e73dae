#pragma once
// A log sink that keeps every event, installed for the life of a test fixture.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ops/ops.hpp"

namespace corvane::test {

class RecordingSink final : public ops::LogSink {
public:
    void emit(const ops::Event& e) override {
        std::chrono::milliseconds pause{0};
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            if (delayed_ == e.kind) pause = delay_;
        }
        // Holds up the emitting task, to order it after work on other threads.
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    void flush() override {}

    std::vector<ops::Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<ops::Event> of_kind(ops::EventKind kind) const {
        std::vector<ops::Event> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::size_t count(ops::EventKind kind) const { return of_kind(kind).size(); }
    // Kind names in order, for sequence checks.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (auto& e : events()) out.emplace_back(ops::event_kind_name(e.kind));
        return out;
    }
    // Every later emit of `kind` returns only after `pause`.
    void delay(ops::EventKind kind, std::chrono::milliseconds pause) {
        std::lock_guard lock(mutex_);
        delayed_ = kind;
        delay_ = pause;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<ops::Event> events_;
    std::optional<ops::EventKind> delayed_;
    std::chrono::milliseconds delay_{0};
};

class WithRecordingSink : public ::testing::Test {
protected:
    void SetUp() override { ops::Logger::global().set_test_sink(sink_); }
    void TearDown() override { ops::Logger::global().set_test_sink(nullptr); }
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

}  // namespace corvane::test
