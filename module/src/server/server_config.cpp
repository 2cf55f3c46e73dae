/*
 * Turns the constructor's Python arguments into a checked ServerConfig, or into nullopt with an
 * exception set. parse_server_args first converts every argument and then checks the values,
 * stopping at the first one refused, and creates the secure root last, when everything else has
 * passed. start_server calls parse_bind again on the stored host and port, and stop_bound gives
 * stop and wait their time limit.
 */
#include "server/server_config.hpp"

#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "server/static_policy_wrapper.hpp"

namespace corvane::native {

namespace {

// Keeps the outer wait longer than the server's own drain deadline, so a drain that uses its full
// time can still finish within it.
constexpr std::uint64_t kStopSlackSecs = 2;

// Raises ValueError with `message`; for `return refuse(...)`.
std::nullopt_t refuse(std::string_view message) {
    py::value_error(message);
    return std::nullopt;
}

// The order is also the positional order of the constructor, and it must match Arg below entry by
// entry.
constexpr py::Param kParams[] = {
    {"root", py::required},
    {"bind"},
    {"port"},
    {"policy"},
    {"handler"},
    {"public"},
    {"max_connections"},
    {"max_file_streams"},
    {"max_python_callbacks"},
    {"header_timeout_secs"},
    {"connection_total_timeout_secs"},
    {"handler_timeout_secs"},
    {"graceful_shutdown_timeout_secs"},
    {"request_body_mode"},
    {"max_request_body_bytes"},
    {"body_timeout_secs"},
    {"incomplete_body_policy"},
};
constexpr py::Signature kNew{"Server", kParams};

// Each enumerator is the index of its row in kParams: kPort is 2 because "port" is the third row.
// Inserting in one list alone would make later reads pick up the wrong argument.
enum Arg : std::size_t {
    kRoot,
    kBind,
    kPort,
    kPolicy,
    kHandler,
    kPublic,
    kMaxConnections,
    kMaxFileStreams,
    kMaxPythonCallbacks,
    kHeaderTimeout,
    kConnectionTotalTimeout,
    kHandlerTimeout,
    kGracefulShutdownTimeout,
    kRequestBodyMode,
    kMaxRequestBodyBytes,
    kBodyTimeout,
    kIncompleteBodyPolicy,
};

}  // namespace

runtime::Duration ServerConfig::stop_bound() const noexcept {
    const std::uint64_t secs = graceful_shutdown_timeout_secs;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The sum saturates: 10 gives 12, while the largest value but one gives kMax. Added plainly,
    // that value would wrap to 0 and the wait would end at once. Comparing against kMax minus the
    // slack avoids the overflow in the test itself.
    return runtime::duration_from_secs(secs > kMax - kStopSlackSecs ? kMax
                                                                   : secs + kStopSlackSecs);
}

std::optional<http::SocketAddr> parse_bind(std::string_view bind, std::uint16_t port) {
    return http::SocketAddr::parse(fmt::format("{}:{}", bind, port));
}

std::optional<ParsedServer> parse_server_args(PyObject* args, PyObject* kwargs) {
    py::Args a;
    if (!kNew.parse(args, kwargs, a)) return std::nullopt;

    auto root = a.str(kRoot);
    if (!root) return std::nullopt;
    auto bind = a.str_or(kBind, "127.0.0.1");
    if (!bind) return std::nullopt;
    std::uint16_t port = 8000;
    // Port 0 is accepted and is not in the nonzero list below; 65536 does not fit 16 bits and
    // fails the conversion.
    if (a.given(kPort)) {
        auto p = py::to_unsigned<std::uint16_t>(a.get(kPort), a.where(kPort));
        if (!p) return std::nullopt;
        port = *p;
    }
    auto policy = static_policy_arg(a.get(kPolicy), a.where(kPolicy));
    if (!policy) return std::nullopt;
    PyObject* handler = a.get(kHandler);
    // None means the same as leaving the handler out: has_handler becomes false and the server
    // serves static files.
    if (handler == Py_None) handler = nullptr;
    auto is_public = a.boolean_or(kPublic, false);
    if (!is_public) return std::nullopt;

    struct Count {
        Arg arg;
        std::uint64_t fallback;
        std::uint64_t value = 0;
    };
    // The positions matter: the nonzero checks and the ServerConfig below read these entries by
    // number, for example counts[3] for the header timeout. A new entry belongs at the end, or
    // those numbers must change too.
    Count counts[] = {
        {kMaxConnections, 64},         {kMaxFileStreams, 32},
        {kMaxPythonCallbacks, 8},      {kHeaderTimeout, 10},
        {kConnectionTotalTimeout, 60}, {kHandlerTimeout, 30},
        {kGracefulShutdownTimeout, 10},
    };
    for (Count& c : counts) {
        auto v = a.u64_or(c.arg, c.fallback);
        if (!v) return std::nullopt;
        c.value = *v;
    }
    auto body_mode = a.str_or(kRequestBodyMode, "reject");
    if (!body_mode) return std::nullopt;
    auto max_body = a.u64_or(kMaxRequestBodyBytes, 0);
    if (!max_body) return std::nullopt;
    auto body_timeout = a.u64_or(kBodyTimeout, 30);
    if (!body_timeout) return std::nullopt;
    auto incomplete = a.str_or(kIncompleteBodyPolicy, "close");
    if (!incomplete) return std::nullopt;

    // Value checks start here, after all conversions, so an argument of the wrong type is reported
    // ahead of a bad bind address whatever their order in the call.
    auto addr = parse_bind(*bind, port);
    if (!addr) return refuse("invalid bind address");
    // The test runs on the parsed address, not on the text, so it does not depend on how the
    // address was spelled.
    if (!*is_public && addr->is_unspecified()) {
        return refuse("binding to 0.0.0.0 or :: requires public=True");
    }

    // max_request_body_bytes is absent because 0 is its default and valid in reject mode; the body
    // timeout must be nonzero in every mode.
    const std::pair<std::uint64_t, const char*> nonzero[] = {
        {counts[0].value, "max_connections must be greater than zero"},
        {counts[1].value, "max_file_streams must be greater than zero"},
        {counts[2].value, "max_python_callbacks must be greater than zero"},
        {counts[3].value, "header_timeout_secs must be greater than zero"},
        {counts[4].value, "connection_total_timeout_secs must be greater than zero"},
        {counts[5].value, "handler_timeout_secs must be greater than zero"},
        {counts[6].value, "graceful_shutdown_timeout_secs must be greater than zero"},
        {*body_timeout, "body_timeout_secs must be greater than zero"},
    };
    for (const auto& [value, message] : nonzero) {
        if (value == 0) return refuse(message);
    }

    // Left unset on purpose: each branch below either assigns it or returns.
    server::RequestBodyMode mode;
    if (*body_mode == "reject") {
        mode = server::RequestBodyMode::Reject;
    } else if (*body_mode == "buffer") {
        if (*max_body == 0) return refuse("buffer mode requires max_request_body_bytes > 0");
        mode = server::RequestBodyMode::Buffer;
    } else if (*body_mode == "stream") {
        if (*max_body == 0) return refuse("stream mode requires max_request_body_bytes > 0");
        mode = server::RequestBodyMode::Stream;
    } else {
        return refuse("request_body_mode must be 'reject', 'buffer', or 'stream'");
    }
    // The one accepted value carries no choice, so it is checked and not stored in the
    // configuration.
    if (*incomplete != "close") {
        return refuse("incomplete_body_policy must be 'close'");
    }

    auto secure_root = static_files::secure_root::SecureRoot::create(
        std::filesystem::path(std::string(*root)), *policy);
    if (!secure_root) {
        return refuse(fmt::format("failed to create secure root: {}",
                                  secure_root.error().to_string()));
    }

    // These values are matched to the ServerConfig fields by position. Many neighbours are 64-bit
    // integers, so a swapped pair would still compile; note that counts[0] to counts[2] come after
    // the root. The handler stays borrowed, so the caller must take its own reference while the
    // arguments are alive.
    return ParsedServer{
        ServerConfig{
            std::string(*bind),
            port,
            handler != nullptr,
            mode,
            *max_body,
            counts[3].value,
            counts[4].value,
            counts[5].value,
            counts[6].value,
            *body_timeout,
            std::move(*secure_root),
            counts[0].value,
            counts[1].value,
            counts[2].value,
        },
        handler,
    };
}

}  // namespace corvane::native
