#pragma once
// The server runtime's errors and how a server ended.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/format.hpp"
#include "util/io_error.hpp"

namespace corvane::server {

class ServerError {
public:
    enum class Kind : std::uint8_t {
        Bind = 0,
        Config = 1,
        AlreadyStarted = 2,
        NotStarted = 3,
        Accept = 4,
        TlsSetup = 5,
        Transport = 6,
        ShutdownTimedOut = 7,
        Startup = 8,
        TerminalRuntime = 9,
    };

    static ServerError bind(IoError e) { return ServerError(Kind::Bind, std::move(e)); }
    static ServerError config(std::string text) { return ServerError(Kind::Config, std::move(text)); }
    static ServerError already_started() { return ServerError(Kind::AlreadyStarted, std::string()); }
    static ServerError not_started() { return ServerError(Kind::NotStarted, std::string()); }
    static ServerError accept(IoError e) { return ServerError(Kind::Accept, std::move(e)); }
    static ServerError tls_setup(std::string text) { return ServerError(Kind::TlsSetup, std::move(text)); }
    static ServerError transport(std::string text) { return ServerError(Kind::Transport, std::move(text)); }
    static ServerError shutdown_timed_out() { return ServerError(Kind::ShutdownTimedOut, std::string()); }
    static ServerError startup(std::string text) { return ServerError(Kind::Startup, std::move(text)); }
    static ServerError terminal_runtime(std::string text) {
        return ServerError(Kind::TerminalRuntime, std::move(text));
    }

    ServerError() = default;

    Kind kind() const noexcept { return kind_; }
    // The case's tag, 0 (Bind) to 9 (TerminalRuntime).
    std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind_); }
    // The payload of Bind and Accept.
    const IoError& io_error() const noexcept { return io_; }
    // The payload of Config, TlsSetup, Transport, Startup and TerminalRuntime.
    const std::string& text() const noexcept { return text_; }

    // e.g. "failed to bind: Address already in use (os error 98)".
    std::string message() const;

    friend bool operator==(const ServerError&, const ServerError&) = default;

private:
    ServerError(Kind kind, IoError e) : kind_(kind), io_(std::move(e)) {}
    ServerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_ = Kind::Config;
    IoError io_;
    std::string text_;
};

// How a server ended; the names are also the display texts.
enum class ShutdownResult : std::uint8_t {
    Clean = 0,    // every connection task finished before the grace deadline
    Timeout = 1,  // connection tasks were aborted at the grace deadline
    Forced = 2,   // force_shutdown's grace ended before the server stopped
};

// "Clean", "Timeout", "Forced".
std::string_view shutdown_result_name(ShutdownResult r) noexcept;

}  // namespace corvane::server

template <>
struct corvane::util::FormatAs<corvane::server::ServerError> : corvane::util::FormatByMessage {};
template <>
struct corvane::util::FormatAs<corvane::server::ShutdownResult>
    : corvane::util::FormatBy<&corvane::server::shutdown_result_name> {};
