#pragma once
// Helpers of the static service tests: a temporary directory, a sink that records
// events, and a way to drain a streamed body on a runtime.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "engine/stream_body.hpp"
#include "ops/ops.hpp"
#include "runtime/runtime.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace corvane::testing_static {

class TempDir {
public:
    TempDir() {
        std::string tmpl = ::testing::TempDir() + "corvane_static_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = std::filesystem::canonical(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    std::filesystem::path write(const std::string& rel, const std::string& content) const {
        const auto p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ / rel); }
    UniqueFd open(const std::string& rel) const {
        return UniqueFd(::open((path_ / rel).c_str(), O_RDONLY | O_CLOEXEC));
    }

private:
    std::filesystem::path path_;
};

struct RecordingSink final : ops::LogSink {
    void emit(const ops::Event& e) override {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    void flush() override {}
    std::vector<ops::Event> taken() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<ops::Event> events;
};

// Routes the process's events to a recording sink while it lives.
class CapturedEvents {
public:
    CapturedEvents() : sink_(std::make_shared<RecordingSink>()) {
        previous_ = ops::Logger::global().set_test_sink(sink_);
    }
    ~CapturedEvents() { ops::Logger::global().set_test_sink(previous_); }
    std::vector<ops::Event> events() { return sink_->taken(); }

private:
    std::shared_ptr<RecordingSink> sink_;
    std::shared_ptr<ops::LogSink> previous_;
};

// What a streamed body yielded: its frames' sizes, their bytes, and how it ended.
struct Drained {
    std::vector<std::size_t> frames;
    std::string data;
    std::optional<IoError> error;  // the error item, if one came
    bool ended = false;            // nullopt came (after the error, if any)
};

inline Task<Drained> drain_task(std::shared_ptr<engine::StreamBody> body, std::size_t limit) {
    Drained d;
    for (std::size_t i = 0; i < limit; ++i) {
        auto r = co_await body->next_chunk();
        if (!r) {
            d.error = r.error();
            continue;
        }
        if (!*r) {
            d.ended = true;
            break;
        }
        d.frames.push_back((*r)->size());
        d.data.append((*r)->view());
    }
    co_return d;
}

// Drains a body on a one-worker runtime, at most `limit` polls.
inline Drained drain(const runtime::Runtime& rt, std::shared_ptr<engine::StreamBody> body,
                     std::size_t limit = 10000) {
    auto r = rt.block_on(drain_task(std::move(body), limit));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : Drained{};
}

inline runtime::Runtime make_runtime() {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    auto rt = runtime::Runtime::create(std::move(o));
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

}  // namespace corvane::testing_static
