/*
 * Builds IoError values from errno codes or from the program's own messages, and renders them as
 * text. last_os_error feeds the current errno to from_errno, which stores the kind, the raw code
 * and the system's text together. custom leaves errno_ at 0, and to_string reads that 0 as the
 * sign that there is no code to show.
 */
#include "util/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace corvane::util {

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    switch (kind) {
        case IoErrorKind::NotFound: return "not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::WouldBlock: return "operation would block";
        case IoErrorKind::NotADirectory: return "not a directory";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::ConnectionRefused: return "connection refused";
        case IoErrorKind::ConnectionReset: return "connection reset";
        case IoErrorKind::ConnectionAborted: return "connection aborted";
        case IoErrorKind::NotConnected: return "not connected";
        case IoErrorKind::AddrInUse: return "address in use";
        case IoErrorKind::AddrNotAvailable: return "address not available";
        case IoErrorKind::BrokenPipe: return "broken pipe";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::Other: return "other error";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. The
    // switch has no default, so compilers can warn when a new kind lacks a name.
    return "other error";
}

// Several codes can share a kind: EACCES and EPERM both become PermissionDenied, so only the raw
// code tells them apart. No errno maps to InvalidData or UnexpectedEof; those kinds are set
// through custom.
IoErrorKind io_error_kind_from_errno(int code) noexcept {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from_errno(int code) {
    IoError e;
    e.kind_ = io_error_kind_from_errno(code);
    e.errno_ = code;
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(code, buf, sizeof buf);
    // Copies the text into the string before buf goes out of scope, since text may point into it.
    e.message_ = text ? text : "Unknown error";
    return e;
}

// Call this straight after the failure, because a library call in between may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
    IoError e;
    e.kind_ = kind;
    e.message_ = std::move(message);
    return e;
}

std::string IoError::to_string() const {
    // Code 2 adds " (os error 2)"; from_errno(0) gets no suffix, just like a custom error.
    if (errno_ == 0) return message_;
    return message_ + " (os error " + std::to_string(errno_) + ")";
}

}  // namespace corvane::util
