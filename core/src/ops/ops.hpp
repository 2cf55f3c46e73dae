#pragma once
// Operational events, the process-wide logger that hands them to a sink, and the
// process-wide counters.
//
// The only sink of a running process discards everything, so building an event costs
// time and shows nothing. Hot paths therefore ask first:
//
//     ops::emit_with([&] { return ops::Event(0, ops::EventKind::FileDenied, "denied")
//                                     .field(ops::Field::text("path", p)); });
//
// which builds the event only when the sink wants it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/format.hpp"

namespace corvane::ops {

enum class EventKind : std::uint8_t {
    ProcessStarting = 0,
    RootInitialized,
    ListenerReady,
    ShutdownRequested,
    DrainingStarted,
    ForcedShutdownStarted,
    ShutdownComplete,
    ConnectionAccepted,
    ConnectionRejected,
    TlsHandshakeSuccess,
    TlsHandshakeFailure,
    TlsHandshakeTimeout,
    HeaderTimeout,
    BodyReadTimeout,
    ParserRejection,
    KeepAliveClosed,
    ConnectionTotalTimeout,
    ClientDisconnect,
    ConnectionPanic,
    RequestCompleted,
    FileNotFound,
    FileDenied,
    FileError,
    DotfileDenied,
    SymlinkDenied,
    RootEscapeDenied,
    BodyPolicyRejection,
    IncompleteBodyClose,
    ServiceInvocationSuppressed,
    ServiceTimeout,
    ServiceError,
    DirectoryListingLimit,
    ListenerTransientError,
    ListenerPersistentError,
    ResourceExhaustion,
    BlockingWorkerSaturation,
    LogSinkFailure,
};

inline constexpr std::size_t event_kind_count = 37;

// The kind's display text, e.g. "connection_accepted".
std::string_view event_kind_name(EventKind kind) noexcept;

// One key/value detail of an event.
struct Field {
    struct Text {
        std::string value;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct U64 {
        std::uint64_t value;
        friend bool operator==(const U64&, const U64&) = default;
    };

    std::string key;
    std::variant<Text, U64> value;

    static Field text(std::string key, std::string value) {
        return Field{std::move(key), Text{std::move(value)}};
    }
    static Field u64(std::string key, std::uint64_t value) {
        return Field{std::move(key), U64{value}};
    }

    friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
    std::optional<std::uint64_t> connection_id;
    std::string timestamp;
    std::string message;
    std::vector<Field> fields;
    std::uint32_t reserved0 = 0;
    std::uint32_t reserved1 = 1;
    std::uint8_t level = 0;
    EventKind kind = EventKind::ProcessStarting;

    // The timestamp is taken now; no connection, no fields.
    Event(std::uint8_t level, EventKind kind, std::string_view message);  // copies
    Event(std::uint8_t level, EventKind kind, std::string&& message);     // keeps
    Event(std::uint8_t level, EventKind kind, const char* message)
        : Event(level, kind, std::string_view(message)) {}

    // Appends a field; chains on temporaries and on named events.
    Event&& field(Field f) && {
        fields.push_back(std::move(f));
        return std::move(*this);
    }
    Event& field(Field f) & {
        fields.push_back(std::move(f));
        return *this;
    }
};

// A sink must accept events from many threads at once.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void emit(const Event& event) = 0;
    virtual void flush() = 0;
};

class NopLogSink final : public LogSink {
public:
    void emit(const Event&) override {}
    void flush() override {}
};

class Logger {
public:
    // The process-wide logger, created with a NopLogSink on first use.
    static Logger& global();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Whether the sink wants events; false for the discarding sink. One relaxed load.
    bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

    // Hands the event to the sink, then drops it.
    void emit(Event event) const;

    // Builds the event with `build()` and emits it, only when the sink wants events.
    template <class Build>
    void emit_with(Build&& build) const {
        if (enabled()) emit(std::forward<Build>(build)());
    }

    // Tests only: routes events to `sink` instead of the process sink until it is
    // replaced; nullptr goes back to the process sink. Returns the previous override.
    std::shared_ptr<LogSink> set_test_sink(std::shared_ptr<LogSink> sink);

private:
    Logger();

    std::unique_ptr<LogSink> sink_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex test_mutex_;
    std::shared_ptr<LogSink> test_sink_;
};

// Shorthand for Logger::global().emit_with(build).
template <class Build>
void emit_with(Build&& build) {
    Logger::global().emit_with(std::forward<Build>(build));
}

// Indices of the process-wide counters.
enum class Counter : std::size_t {
    AcceptedConnections = 0,
    RejectedConnections = 1,
    ActiveConnections = 2,
    Spare3 = 3,
    FramingRejections = 4,
    BodyPolicyRejections = 5,
    Spare6 = 6,
    BodyReadTimeouts = 7,
    ConnectionTotalTimeouts = 8,
    Spare9 = 9,
    CleanShutdowns = 10,
    TimedOutShutdowns = 11,
    AcceptErrors = 12,
    Spare13 = 13,
};

inline constexpr std::size_t counter_count = 14;

// Statistics only: relaxed operations, each counter on its own cache line so that
// workers raising different counters do not contend.
class OpsCounters {
public:
    OpsCounters() = default;
    OpsCounters(const OpsCounters&) = delete;
    OpsCounters& operator=(const OpsCounters&) = delete;

    void add(Counter c, std::uint64_t n = 1) noexcept {
        slot(c).fetch_add(n, std::memory_order_relaxed);
    }
    void sub(Counter c, std::uint64_t n = 1) noexcept {
        slot(c).fetch_sub(n, std::memory_order_relaxed);
    }
    std::uint64_t load(Counter c) const noexcept {
        return cells_[static_cast<std::size_t>(c)].value.load(std::memory_order_relaxed);
    }

private:
    struct alignas(64) Cell {
        std::atomic<std::uint64_t> value{0};
    };
    std::atomic<std::uint64_t>& slot(Counter c) noexcept {
        return cells_[static_cast<std::size_t>(c)].value;
    }

    std::array<Cell, counter_count> cells_{};
};

// The process-wide counters, created on first use.
OpsCounters& global_counters();

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string rfc3339_now();
// The same text for a given instant after the epoch (nanos below 1e9).
std::string rfc3339_from(std::uint64_t seconds, std::uint32_t nanos);

// The last segment of a request path, query cut, printable ASCII only, at most
// 127 bytes plus an ellipsis.
std::string sanitize_path(std::string_view path);

}  // namespace corvane::ops

template <>
struct corvane::util::FormatAs<corvane::ops::EventKind>
    : corvane::util::FormatBy<&corvane::ops::event_kind_name> {};
