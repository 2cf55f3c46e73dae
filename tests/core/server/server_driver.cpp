// Runs one core server for black-box tests over loopback. Prints "listening
// <address>" once the server runs, then waits for end of input on stdin or for
// SIGINT/SIGTERM, stops the server and prints "result <Clean|Timeout|Forced>".
//
//   server_driver [--port N] [--root DIR] [--mode static|reject|buffer|stream]
//                 [--limit BYTES] [--server-limit BYTES] [--max-connections N]
//                 [--header-timeout-ms N] [--total-timeout-ms N] [--handler-timeout-ms N]
//                 [--body-timeout-ms N] [--grace-ms N] [--force-ms N] [--spare-fds N]
//                 [--report-calls 1]
//
// --mode picks the static files (default) or the test service with that body mode
// (see test_service.hpp for what its paths do); --force-ms stops with force_shutdown
// and that grace instead of wait; --spare-fds lowers RLIMIT_NOFILE, once the server
// runs, to the descriptors open then plus N; --report-calls 1 prints "call <path>" as
// each call reaches the test service, so a test can wait for that.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "static_files/config.hpp"
#include "runtime/runtime.hpp"
#include "server/server.hpp"
#include "test_service.hpp"

#include "util/coroutine_frame_warning.hpp"

using namespace corvane;

namespace {

struct Options {
    std::uint16_t port = 0;
    std::string root = ".";
    std::string mode = "static";
    std::uint64_t limit = 1024 * 1024;
    std::uint64_t server_limit = 1024 * 1024;
    std::uint64_t max_connections = 64;
    std::optional<std::uint64_t> header_ms, total_ms, handler_ms, body_ms, grace_ms, force_ms;
    std::optional<std::uint64_t> spare_fds;
    bool report_calls = false;
};

// Prints "call <path>" before handing the call on.
class ReportingService final : public server::Service {
public:
    explicit ReportingService(std::shared_ptr<server::Service> inner) : inner_(std::move(inner)) {}
    Task<server::ServiceResult> call(server::Request request) override {
        std::printf("call %s\n", request.head.target.path.c_str());
        std::fflush(stdout);
        return inner_->call(std::move(request));
    }
    server::RequestBodyMode request_body_mode() const override {
        return inner_->request_body_mode();
    }
    std::uint64_t max_request_body_bytes() const override {
        return inner_->max_request_body_bytes();
    }

private:
    std::shared_ptr<server::Service> inner_;
};

static_files::config::Duration ms(std::uint64_t n) { return static_files::config::Duration::from_nanos(n * 1'000'000); }

[[noreturn]] void usage(const char* what) {
    std::fprintf(stderr, "server_driver: %s\n", what);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + a).c_str());
        std::string v = argv[++i];
        auto num = [&] { return std::strtoull(v.c_str(), nullptr, 10); };
        if (a == "--port") o.port = static_cast<std::uint16_t>(num());
        else if (a == "--root") o.root = v;
        else if (a == "--mode") o.mode = v;
        else if (a == "--limit") o.limit = num();
        else if (a == "--server-limit") o.server_limit = num();
        else if (a == "--max-connections") o.max_connections = num();
        else if (a == "--header-timeout-ms") o.header_ms = num();
        else if (a == "--total-timeout-ms") o.total_ms = num();
        else if (a == "--handler-timeout-ms") o.handler_ms = num();
        else if (a == "--body-timeout-ms") o.body_ms = num();
        else if (a == "--grace-ms") o.grace_ms = num();
        else if (a == "--force-ms") o.force_ms = num();
        else if (a == "--spare-fds") o.spare_fds = num();
        else if (a == "--report-calls") o.report_calls = num() != 0;
        else usage(("unknown option " + a).c_str());
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    // Signals are taken by sigwait below; every thread made from here on blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{2, {}});
    if (!rt) usage(rt.error().to_string().c_str());

    server::RuntimeConfigBuilder b;
    b.max_connections(o.max_connections).max_request_body_bytes(o.server_limit);
    if (o.header_ms) b.header_read_timeout(ms(*o.header_ms));
    if (o.total_ms) b.connection_total_timeout(ms(*o.total_ms));
    if (o.handler_ms) b.handler_timeout(ms(*o.handler_ms));
    if (o.body_ms) b.body_read_timeout(ms(*o.body_ms));
    if (o.grace_ms) b.graceful_shutdown_timeout(ms(*o.grace_ms));
    auto cfg = b.build();
    if (!cfg) usage(cfg.error().message().c_str());

    auto sc = static_files::config::ServeConfig::defaults();
    sc.root = o.root;
    server::ServerBuilder builder;
    builder.runtime(std::move(*cfg))
        .serve_config(std::make_shared<const static_files::config::ServeConfig>(std::move(sc)))
        .bind(http::SocketAddr::v4({127, 0, 0, 1}, o.port));
    auto srv = builder.build();
    if (!srv) usage(srv.error().message().c_str());

    std::shared_ptr<server::Service> service;
    if (o.mode == "reject") {
        service = std::make_shared<test::TestService>(server::RequestBodyMode::Reject, o.limit);
    } else if (o.mode == "buffer") {
        service = std::make_shared<test::TestService>(server::RequestBodyMode::Buffer, o.limit);
    } else if (o.mode == "stream") {
        service = std::make_shared<test::TestService>(server::RequestBodyMode::Stream, o.limit);
    } else if (o.mode != "static") {
        usage("--mode must be static, reject, buffer or stream");
    }
    if (service && o.report_calls) service = std::make_shared<ReportingService>(service);
    auto started = rt->block_on(service ? server::Server::start_with_service(std::move(*srv), service)
                                        : server::Server::start(std::move(*srv)));
    if (!started) usage(started.error().message().c_str());
    if (!*started) usage(started->error().message().c_str());
    server::ServerHandle handle = std::move(**started);

    if (o.spare_fds) {
        // New descriptors take the lowest free numbers, so the count of open ones plus
        // N leaves room for N more.
        std::uint64_t open_now = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)e;
            ++open_now;
        }
        rlimit lim{open_now + *o.spare_fds, open_now + *o.spare_fds};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) usage("setrlimit failed");
    }
    std::printf("listening %s\n", handle.local_addr().to_string().c_str());
    std::fflush(stdout);

    // End of input is turned into a signal, so one sigwait covers both.
    std::thread([] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
    }).detach();
    int sig = 0;
    sigwait(&stop_signals, &sig);

    auto result = o.force_ms
                      ? rt->block_on(server::ServerHandle::force_shutdown(
                            std::move(handle), std::chrono::milliseconds(*o.force_ms)))
                      : rt->block_on(server::ServerHandle::wait(std::move(handle)));
    if (!result) usage(result.error().message().c_str());
    if (!*result) usage(result->error().message().c_str());
    std::printf("result %s\n", std::string(server::shutdown_result_name(**result)).c_str());
    std::fflush(stdout);
    rt->dispose();
    return 0;
}
