/*
 * Turns a failed accept into a decision for the accept loop: end, or pause and retry. The error is
 * classified, counted, reported if it is due, and then given a pause from the backoff table. The
 * memory between calls is the caller's AcceptBackoff, where the run of equal event kinds and the
 * backoff step advance separately: a change of kind restarts the reporting but not the pauses.
 */
#include "server/accept_errors.hpp"

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace corvane::server {

// A label for reports; the classification does not branch on it. Some codes that are classified by
// number have no name here: EMFILE counts as resource exhaustion, yet its name is "Uncategorized".
// The views refer to string literals and so stay valid for the whole program.
std::string_view accept_error_kind_name(int code) noexcept {
    switch (code) {
        case ENOENT: return "NotFound";
        case EPERM:
        case EACCES: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        case EAGAIN: return "WouldBlock";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ESTALE: return "StaleNetworkFileHandle";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case ENOSPC: return "StorageFull";
        case ESPIPE: return "NotSeekable";
        case EDQUOT: return "QuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case EDEADLK: return "Deadlock";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case E2BIG: return "ArgumentListTooLong";
        case EINTR: return "Interrupted";
        case ENOSYS:
        case EOPNOTSUPP: return "Unsupported";
        case ENOMEM: return "OutOfMemory";
        case EINPROGRESS: return "InProgress";
        case 0: return "Other";
        default: return "Uncategorized";
    }
}

ops::EventKind AcceptErrorInfo::event_kind() const noexcept {
    switch (cls) {
        case AcceptErrorClass::Transient: return ops::EventKind::ListenerTransientError;
        case AcceptErrorClass::ResourceExhaustion: return ops::EventKind::ResourceExhaustion;
        case AcceptErrorClass::Persistent: break;
    }
    // Reached for Persistent, and for a value outside the enumerators. Without a default label the
    // compiler can warn when a new class is not handled.
    return ops::EventKind::ListenerPersistentError;
}

AcceptErrorInfo classify_accept_error_kind(const IoError& error) noexcept {
    const int code = error.raw_os_error();
    const std::string_view name = accept_error_kind_name(code);
    using C = AcceptErrorClass;
    if (code == 0) {
        // No code to go by: only a text that names descriptor exhaustion is retried.
        const std::string& text = error.message();
        for (std::string_view needle : {"too many open files", "EMFILE", "ENFILE"})
            if (text.find(needle) != std::string::npos) return {C::ResourceExhaustion, 3, name};
        // Without a code the loop ends unless the text matched, the reverse of an unlisted nonzero
        // code, which is retried.
        return {C::Persistent, 3, name};
    }
    switch (code) {
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case EINTR: return {C::Transient, 0, name};
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return {C::ResourceExhaustion, 3, name};
        // The listener itself is unusable: closed, never a socket, or not listening.
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
        case EFAULT:
        case ECANCELED: return {C::Persistent, 3, name};
        // An unlisted code is taken as the trouble of one connection and retried, but reported at
        // level 2 where the listed transient codes use 0. EHOSTUNREACH, for example, ends here.
        default: return {C::Transient, 2, name};
    }
}

// Call it once per failed accept with the same state, since each call advances the run and, for
// retried errors, the pause.
AcceptErrorDecision note_accept_error(const IoError& error, AcceptBackoff& state) {
    const AcceptErrorInfo info = classify_accept_error_kind(error);
    ops::global_counters().add(ops::Counter::AcceptErrors);

    const ops::EventKind kind = info.event_kind();
    const std::string_view class_name = ops::event_kind_name(kind);
    if (state.last_class == class_name) {
        ++state.consecutive;
    } else {
        state.consecutive = 1;
        // Keeps a view and no copy, so the name's storage must outlive the state.
        state.last_class = class_name;
    }
    const std::uint64_t count = state.consecutive;
    // Limits the reports of a long run: 25 equal errors in a row give three, at counts 1, 10 and
    // 20. The counter above still sees each one.
    if (count == 1 || count % 10 == 0) {
        ops::emit_with([&] {
            const std::string text = error.to_string();
            std::string message = count == 1
                                      ? fmt::format("accept error: {}", text)
                                      : fmt::format("accept error ({} consecutive): {}", count, text);
            return ops::Event(info.level, kind, std::move(message))
                .field(ops::Field::text("error_kind", std::string(info.kind_name)));
        });
    }
    // Returns before the backoff step is touched; the pause stays zero because the loop ends.
    if (info.cls == AcceptErrorClass::Persistent) return {true, {}};

    // The clamp keeps the index inside the five-entry table. Successive retries pause 1, 2, 4, 8,
    // 50 and again 50 ms.
    const std::uint64_t index = state.backoff_step < 4 ? state.backoff_step : 4;
    // Stops at the maximum, as a wrap to zero would restart the pauses at 1 ms.
    if (state.backoff_step != UINT64_MAX) ++state.backoff_step;
    return {false, std::chrono::milliseconds(kBackoffMs[index])};
}

}  // namespace corvane::server
