#pragma once
// A Service for tests and the black-box driver: its body mode and limit are chosen at
// construction, and the request path picks what it does:
//   /sleep/<ms>   waits that long, then answers 200 "slept"
//   /hang         waits until the call is cancelled
//   /fail         fails with ServiceError::Internal "boom"
//   /timeout      fails with ServiceError::Timeout "slow"
//   /reject/<n>   fails with ServiceError::Rejected n "no"
//   /status/<n>   answers status n with an empty body
//   /throw        throws from the call
//   /ignore       answers 200 "ignored" without reading the body
//   /big/<bytes>  answers 200 with that many bytes of 'x'
//   anything else reads the whole body and answers 200 "<method> <target> <n>:<body>"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "http/canonical.hpp"
#include "server/service_request.hpp"
#include "runtime/time.hpp"
#include "server/service.hpp"

namespace corvane::test {

class TestService final : public server::Service {
public:
    TestService(server::RequestBodyMode mode, std::uint64_t limit) : mode_(mode), limit_(limit) {}

    Task<server::ServiceResult> call(server::Request request) override {
        calls_.fetch_add(1, std::memory_order_relaxed);
        return run(std::move(request), &cancelled_);
    }
    server::RequestBodyMode request_body_mode() const override { return mode_; }
    std::uint64_t max_request_body_bytes() const override { return limit_; }

    std::uint64_t calls() const { return calls_.load(); }
    std::uint64_t cancelled() const { return cancelled_.load(); }

    static server::ServiceResult text(std::uint16_t status, std::string body) {
        http::ResponseBuilder b;
        b.status = status;
        (void)b.headers.push_str("content-type", "text/plain");
        auto r = std::move(b).body(http::CanonicalBody::from_bytes(
            Bytes::from_string(std::move(body))));
        auto n = http::canonical::normalize_response(std::move(*r), false);
        return std::move(*n);
    }

private:
    static std::uint64_t number_after(std::string_view path, std::string_view prefix) {
        std::uint64_t n = 0;
        auto rest = path.substr(prefix.size());
        std::from_chars(rest.data(), rest.data() + rest.size(), n);
        return n;
    }

    // Counts a call whose frame ends before it disarms the guard: after a cancelled
    // wait the coroutine's next co_await throws and unwinds it.
    struct CancelCount {
        std::atomic<std::uint64_t>* counter;
        bool done = false;
        ~CancelCount() {
            if (!done) counter->fetch_add(1);
        }
    };

    static Task<server::ServiceResult> run(server::Request request,
                                           std::atomic<std::uint64_t>* cancelled) {
        const std::string path = request.head.target.path;
        using server::ServiceError;
        if (path.rfind("/sleep/", 0) == 0) {
            CancelCount guard{cancelled};
            auto nap = runtime::sleep_for(std::chrono::milliseconds(number_after(path, "/sleep/")));
            co_await std::move(nap);
            (void)co_await asio::this_coro::executor;
            guard.done = true;
            co_return text(200, "slept");
        }
        if (path == "/hang") {
            CancelCount guard{cancelled};
            auto forever = runtime::sleep_until(runtime::kNever);
            co_await std::move(forever);
            (void)co_await asio::this_coro::executor;
            co_return err(ServiceError::internal("woke without being cancelled"));
        }
        if (path == "/fail") co_return err(ServiceError::internal("boom"));
        if (path == "/timeout") co_return err(ServiceError::timeout("slow"));
        if (path.rfind("/reject/", 0) == 0)
            co_return err(ServiceError::rejected(
                static_cast<std::uint16_t>(number_after(path, "/reject/")), "no"));
        if (path.rfind("/status/", 0) == 0) {
            http::Response r;
            r.status = static_cast<std::uint16_t>(number_after(path, "/status/"));
            co_return r;
        }
        if (path == "/throw") throw std::runtime_error("thrown by the service");
        if (path == "/ignore") co_return text(200, "ignored");
        if (path.rfind("/big/", 0) == 0)
            co_return text(200, std::string(number_after(path, "/big/"), 'x'));

        std::string body;
        for (;;) {
            auto next = request.body.next_chunk();
            auto chunk = co_await std::move(next);
            if (!chunk) co_return text(500, "read failed: " + chunk.error().message());
            if (!*chunk) break;
            body += (*chunk)->view();
        }
        co_return text(200, request.head.method.as_str() + " " + request.head.target.raw + " " +
                                std::to_string(body.size()) + ":" + body);
    }

    server::RequestBodyMode mode_;
    std::uint64_t limit_;
    std::atomic<std::uint64_t> calls_{0};
    std::atomic<std::uint64_t> cancelled_{0};
};

}  // namespace corvane::test
