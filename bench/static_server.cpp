// Serves a root directory with the HTTP/1.1 engine and the static file service, for
// benchmarks and black-box tests. No admission limit, no lifecycle: it runs until it
// is killed. Prints its bound address ("127.0.0.1:40123") on stdout once listening.
//
//   static_server --root DIR [--host 127.0.0.1] [--port 0] [--workers N]
//                 [--listing] [--follow-symlinks] [--dotfiles]
//                 [--max-file-streams N] [--chunk-size N] [--max-body N]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "engine/server_connection.hpp"
#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"
#include "service.hpp"

namespace {

using namespace corvane;
using asio::ip::tcp;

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
    std::uint64_t max_body = 0;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "static_server: %s\n", why);
    std::fprintf(stderr,
                 "usage: static_server --root DIR [--host H] [--port P] [--workers N] "
                 "[--listing] [--follow-symlinks] [--dotfiles] [--max-file-streams N] "
                 "[--chunk-size N] [--max-body N]\n");
    std::exit(2);
}

std::uint64_t number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') usage("not a number");
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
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

// Kept out of a capturing lambda: the connection's handler calls this plain function,
// which owns its arguments for the whole coroutine.
Task<engine::Response> answer(const engine::RequestHead& head,
                              std::shared_ptr<const config::ServeState> state) {
    co_return service::handle_request_with_metadata(head, *state);
}

Task<void> serve_one(tcp::socket socket, std::shared_ptr<const config::ServeState> state) {
    engine::RequestHandler handler = [state](const engine::RequestHead& head,
                                             std::shared_ptr<engine::IncomingBody>) {
        return answer(head, state);
    };
    (void)co_await engine::serve_connection(std::move(socket), std::move(handler));
}

Task<void> accept_loop(tcp::acceptor& acceptor, runtime::RuntimeHandle rt,
                       std::shared_ptr<const config::ServeState> state) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [ec, socket] =
            co_await acceptor.async_accept(rt.executor(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            pause.expires_after(std::chrono::milliseconds(10));
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        rt.spawn_detached(serve_one(std::move(socket), state));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opts = parse(argc, argv);

    auto cfg = std::make_shared<config::ServeConfig>(config::ServeConfig::defaults());
    cfg->root = opts.root;
    cfg->policy.directory_listing = opts.listing;
    cfg->policy.follow_symlinks = opts.follow_symlinks;
    cfg->policy.allow_dotfiles = opts.dotfiles;
    if (opts.max_file_streams) cfg->limits.max_file_streams = opts.max_file_streams;
    if (opts.chunk_size) cfg->limits.stream_chunk_size = opts.chunk_size;
    cfg->limits.max_request_body_bytes = opts.max_body;
    if (auto ok = cfg->limits.validate(); !ok) usage("limits out of range");

    auto made = config::ServeState::create(cfg);
    if (!made) {
        std::fprintf(stderr, "static_server: %s\n", made.error().to_string().c_str());
        return 1;
    }
    std::shared_ptr<const config::ServeState> state = std::move(*made);

    runtime::RuntimeOptions ropts;
    ropts.worker_threads = opts.workers;
    auto rt = runtime::Runtime::create(std::move(ropts));
    if (!rt) {
        std::fprintf(stderr, "static_server: %s\n", rt.error().to_string().c_str());
        return 1;
    }
    auto handle = rt->handle();

    boost::system::error_code ec;
    const auto address = asio::ip::make_address(opts.host, ec);
    if (ec) usage("bad --host");
    tcp::acceptor acceptor(handle.executor());
    const tcp::endpoint endpoint(address, opts.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(1024, ec);
    if (ec) {
        std::fprintf(stderr, "static_server: failed to bind: %s\n", ec.message().c_str());
        return 1;
    }
    const auto bound = acceptor.local_endpoint();
    std::printf("%s:%u\n", bound.address().to_string().c_str(), bound.port());
    std::fflush(stdout);

    (void)handle.block_on(accept_loop(acceptor, handle, state));
    return 0;
}
