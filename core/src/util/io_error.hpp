#pragma once
// IoError: an I/O failure with a kind, the errno it came from (0 when it is our own)
// and a message. Displayed as the system's message plus " (os error N)" for an OS
// error, or as its own message for a custom one.

#include <string>
#include <string_view>

namespace corvane::util {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,
    UnexpectedEof,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    OutOfMemory,
    Unsupported,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

class IoError {
public:
    IoError() = default;
    // An error the operating system reported (errno value).
    static IoError from_errno(int code);
    // The current errno.
    static IoError last_os_error();
    // An error of our own with a message and no errno.
    static IoError custom(IoErrorKind kind, std::string message);

    IoErrorKind kind() const noexcept { return kind_; }
    int raw_os_error() const noexcept { return errno_; }
    bool is_os_error() const noexcept { return errno_ != 0; }
    // The message alone: strerror text for an OS error, the custom text otherwise.
    const std::string& message() const noexcept { return message_; }
    // "<message> (os error N)" for an OS error, the message for a custom one.
    std::string to_string() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoErrorKind kind_ = IoErrorKind::Other;
    int errno_ = 0;
    std::string message_;
};

IoErrorKind io_error_kind_from_errno(int code) noexcept;

}  // namespace corvane::util

// Used unqualified by every layer.
namespace corvane {
using util::IoErrorKind;
using util::io_error_kind_name;
using util::IoError;
using util::io_error_kind_from_errno;
}  // namespace corvane
