/*
 * Gives each test its own runtime, recorded log events and a temporary directory with one page to
 * serve. start builds a server and hands its handle to the caller, while start_kept stores the
 * handle in the fixture until take moves it out. wait and force consume a handle and give the
 * shutdown result. Server calls run through block_on on the fixture's runtime, so SetUp must have
 * succeeded before any of them.
 */
#pragma once
// A runtime, a served root directory and helpers to build, start and stop servers on
// 127.0.0.1 with a port the system picks.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "static_files/config.hpp"
#include "raw_client.hpp"
#include "recording_sink.hpp"
#include "runtime/runtime.hpp"
#include "server/server.hpp"
#include "test_service.hpp"

namespace corvane::test {

class ServerFixture : public WithRecordingSink {
protected:
    void SetUp() override {
        WithRecordingSink::SetUp();
        auto rt = runtime::Runtime::create(runtime::RuntimeOptions{workers_, {}});
        ASSERT_TRUE(rt.has_value());
        rt_.emplace(std::move(*rt));
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/corvane-server-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The temporary stream closes at the end of this statement, so the page is on disk before
        // a server can read it.
        std::ofstream(root_ / "index.html") << "<p>hello</p>\n";
    }

    void TearDown() override {
        // The handle goes before the runtime its server was started on, and the sink stays
        // installed until both are gone. The error code overload keeps a failed cleanup from
        // throwing.
        handle_.reset();
        rt_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        WithRecordingSink::TearDown();
    }

    std::shared_ptr<const static_files::config::ServeConfig> serve_config() const {
        auto sc = static_files::config::ServeConfig::defaults();
        sc.root = root_;
        return std::make_shared<const static_files::config::ServeConfig>(std::move(sc));
    }

    // Builds a server on 127.0.0.1:0 from `b`; nullopt service: the static files.
    Result<server::ServerHandle, server::ServerError> start(
        server::RuntimeConfigBuilder b, std::shared_ptr<server::Service> service,
        std::optional<http::SocketAddr> addr = std::nullopt) {
        auto cfg = b.build();
        EXPECT_TRUE(cfg.has_value());
        server::ServerBuilder builder;
        builder.runtime(std::move(*cfg))
            .serve_config(serve_config())
            .bind(addr.value_or(*http::SocketAddr::parse("127.0.0.1:0")));
        auto srv = builder.build();
        EXPECT_TRUE(srv.has_value());
        auto task = service ? server::Server::start_with_service(std::move(*srv), std::move(service))
                            : server::Server::start(std::move(*srv));
        // Two results are nested here. The outer one says whether the task itself ran through, and
        // a failure there fails the test; the inner one is the server's answer and is returned, so
        // a test can also expect a refused start.
        auto r = rt_->block_on(std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    // Starts and keeps the handle in the fixture.
    server::ServerHandle& start_kept(server::RuntimeConfigBuilder b,
                                     std::shared_ptr<server::Service> service) {
        auto h = start(std::move(b), std::move(service));
        EXPECT_TRUE(h.has_value()) << h.error().message();
        handle_.emplace(std::move(*h));
        return *handle_;
    }

    Result<server::ShutdownResult, server::ServerError> wait(server::ServerHandle h) {
        auto r = rt_->block_on(server::ServerHandle::wait(std::move(h)));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    Result<server::ShutdownResult, server::ServerError> force(server::ServerHandle h,
                                                              runtime::Duration grace) {
        auto r = rt_->block_on(server::ServerHandle::force_shutdown(std::move(h), grace));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    // The kept handle, taken out of the fixture.
    server::ServerHandle take() {
        // Moving from an optional's value leaves the optional engaged, so it is reset to show that
        // no handle is kept.
        server::ServerHandle h = std::move(*handle_);
        handle_.reset();
        return h;
    }

    // Polls until `pred` holds; false after ten seconds.
    template <class Pred>
    static bool eventually(Pred pred) {
        for (int i = 0; i < 2000; ++i) {
            if (pred()) return true;
            ::usleep(5000);
        }
        // One last look, for a condition that came true during the final sleep; 2000 sleeps of 5
        // ms make the ten seconds.
        return pred();
    }

    // SetUp reads this, so another count has to be set before SetUp runs.
    std::size_t workers_ = 2;  // I/O workers of the fixture's runtime
    std::optional<runtime::Runtime> rt_;
    std::optional<server::ServerHandle> handle_;
    std::filesystem::path root_;
};

}  // namespace corvane::test
