// Serves a root directory with the core server and its static file service, for
// benchmarks and black-box tests. Prints its bound address ("127.0.0.1:40123") on
// stdout once listening; SIGINT or SIGTERM shut it down gracefully.
//
//   static_server --root DIR [--host 127.0.0.1] [--port 0] [--workers N]
//                 [--listing] [--follow-symlinks] [--dotfiles]
//                 [--max-file-streams N] [--chunk-size N] [--max-body N]

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "static_files/config.hpp"
#include "http/connection_info.hpp"
#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"
#include "server/server.hpp"

namespace {

using namespace corvane;

// Filled once by parse() and only read afterwards. A field whose flag is absent keeps the initial
// value given here, and root stays empty so that parse() can tell it was never set.
struct Options {
    std::string root;
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::size_t workers = 1;
    bool listing = false;
    bool follow_symlinks = false;
    bool dotfiles = false;
    std::uint64_t max_file_streams = 0;  // 0: the default
    std::uint64_t chunk_size = 0;        // 0: the default
    // Unlike the two values above, zero here is handed on as the limit itself.
    std::uint64_t max_body = 0;
};

// Exits with status 2, which sets a bad command line apart from the status 1 that main returns
// when the runtime or server fails to start. Being noreturn, it lets callers carry on without a
// fallback value.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "static_server: %s\n", why);
    std::fprintf(stderr,
                 "usage: static_server --root DIR [--host H] [--port P] [--workers N] "
                 "[--listing] [--follow-symlinks] [--dotfiles] [--max-file-streams N] "
                 "[--chunk-size N] [--max-body N]\n");
    std::exit(2);
}

// Accepts text only if the whole of it converts: "12x" stops at the x and is refused, and an empty
// string leaves end equal to text.
std::uint64_t number(const char* text) {
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a stale value would make a good
    // number look bad.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') usage("not a number");
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Captures i by reference and advances it, so the loop does not take the value for a flag.
        // With "--port 8080", i moves to 8080 here and the loop's own increment then steps past
        // it.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (a == "--root") o.root = value();
        else if (a == "--host") o.host = value();
        else if (a == "--port") o.port = static_cast<unsigned short>(number(value()));
        else if (a == "--workers") o.workers = number(value());
        else if (a == "--listing") o.listing = true;
        else if (a == "--follow-symlinks") o.follow_symlinks = true;
        else if (a == "--dotfiles") o.dotfiles = true;
        else if (a == "--max-file-streams") o.max_file_streams = number(value());
        else if (a == "--chunk-size") o.chunk_size = number(value());
        else if (a == "--max-body") o.max_body = number(value());
        else usage("unknown argument");
    }
    if (o.root.empty()) usage("--root is required");
    if (o.workers == 0) usage("--workers must be above 0");
    return o;
}

constexpr std::uint64_t kMaxConnections = 100000;

// Shared by block_stop_signals(), which fills it, and the sigwait in main, so both act on the same
// two signals.
sigset_t stop_signals;

// Blocked in every thread (set before any starts), taken by sigwait in main.
void block_stop_signals() {
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this has to run before the
    // runtime is created. A blocked signal stays pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const Options opts = parse(argc, argv);
    block_stop_signals();

    auto cfg = std::make_shared<static_files::config::ServeConfig>(static_files::config::ServeConfig::defaults());
    cfg->root = opts.root;
    cfg->policy.directory_listing = opts.listing;
    cfg->policy.follow_symlinks = opts.follow_symlinks;
    cfg->policy.allow_dotfiles = opts.dotfiles;
    // Zero means the flag was not given, so the value from defaults() stays.
    if (opts.max_file_streams) cfg->limits.max_file_streams = opts.max_file_streams;
    if (opts.chunk_size) cfg->limits.stream_chunk_size = opts.chunk_size;
    cfg->limits.max_request_body_bytes = opts.max_body;
    // Checked after the overrides, so the command line's values are covered as well.
    if (auto ok = cfg->limits.validate(); !ok) usage("limits out of range");

    runtime::RuntimeOptions ropts;
    ropts.worker_threads = opts.workers;
    auto rt = runtime::Runtime::create(std::move(ropts));
    if (!rt) {
        std::fprintf(stderr, "static_server: %s\n", rt.error().to_string().c_str());
        return 1;
    }

    const std::string host =
        opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
    const auto address = http::SocketAddr::parse(fmt::format("{}:{}", host, opts.port));
    if (!address) usage("bad --host");

    // The real server, with an admission limit far above what a benchmark opens.
    server::RuntimeConfigBuilder rcb;
    // Takes the file stream limit from cfg and not from opts, where zero would still stand for the
    // default.
    rcb.max_connections(kMaxConnections)
        .max_file_streams(cfg->limits.max_file_streams)
        .max_request_body_bytes(opts.max_body)
        .bind(*address);
    auto rcfg = rcb.build();
    if (!rcfg) usage(rcfg.error().message().c_str());
    server::ServerBuilder builder;
    builder.runtime(std::move(*rcfg)).serve_config(cfg).bind(*address);
    auto srv = builder.build();
    if (!srv) {
        std::fprintf(stderr, "static_server: %s\n", srv.error().message().c_str());
        return 1;
    }
    auto started = rt->block_on(server::Server::start(std::move(*srv)));
    // Two layers can fail: the outer result belongs to block_on, the inner one to the server's
    // start. The inner may be read only once the outer holds a value, hence the order here and in
    // the message below.
    if (!started || !*started) {
        std::fprintf(stderr, "static_server: %s\n",
                     started ? started->error().message().c_str() : started.error().message().c_str());
        return 1;
    }
    server::ServerHandle handle = std::move(**started);
    std::printf("%s\n", handle.local_addr().to_string().c_str());
    // Output to a pipe is normally buffered in full, so without the flush a parent process waiting
    // for the address could wait forever.
    std::fflush(stdout);

    // Runs until killed; SIGINT/SIGTERM shut it down gracefully.
    int sig = 0;
    // A signal that arrived during startup is still pending and makes this return at once.
    sigwait(&stop_signals, &sig);
    (void)rt->block_on(server::ServerHandle::wait(std::move(handle)));
    rt->dispose();
    return 0;
}
