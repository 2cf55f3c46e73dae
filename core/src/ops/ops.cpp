/*
 * Provides event names and timestamps, the process-wide logger and counters, and path shortening
 * for display. An event stamps itself when built; Logger::emit then passes it to the test sink if
 * one is set, otherwise to the logger's own sink. Setting a test sink also switches the flag that
 * emit_with reads before building an event.
 */
#include "ops/ops.hpp"

#include <chrono>

namespace corvane::ops {

namespace {

// Indexed by the numeric value of EventKind, so the names must stay in the enum's order.
constexpr std::array<std::string_view, event_kind_count> kind_names = {
    "process_starting",
    "root_initialized",
    "listener_ready",
    "shutdown_requested",
    "draining_started",
    "forced_shutdown_started",
    "shutdown_complete",
    "connection_accepted",
    "connection_rejected",
    "tls_handshake_success",
    "tls_handshake_failure",
    "tls_handshake_timeout",
    "header_timeout",
    "body_read_timeout",
    "parser_rejection",
    "keep_alive_closed",
    "connection_total_timeout",
    "client_disconnect",
    "connection_panic",
    "request_completed",
    "file_not_found",
    "file_denied",
    "file_error",
    "dotfile_denied",
    "symlink_denied",
    "root_escape_denied",
    "body_policy_rejection",
    "incomplete_body_close",
    "service_invocation_suppressed",
    "service_timeout",
    "service_error",
    "directory_listing_limit",
    "listener_transient_error",
    "listener_persistent_error",
    "resource_exhaustion",
    "blocking_worker_saturation",
    "log_sink_failure",
};

// Ties the count to the last enumerator: a kind added after LogSinkFailure needs this line, the
// count and the table updated together.
static_assert(static_cast<std::size_t>(EventKind::LogSinkFailure) + 1 == event_kind_count);

}  // namespace

std::string_view event_kind_name(EventKind kind) noexcept {
    auto i = static_cast<std::size_t>(kind);
    return i < kind_names.size() ? kind_names[i] : std::string_view("unknown");
}

Event::Event(std::uint8_t level, EventKind kind, std::string_view message)
    : timestamp(rfc3339_now()), message(message), level(level), kind(kind) {}

Event::Event(std::uint8_t level, EventKind kind, std::string&& message)
    : timestamp(rfc3339_now()), message(std::move(message)), level(level), kind(kind) {}

Logger::Logger() : sink_(std::make_unique<NopLogSink>()) {}

Logger& Logger::global() {
    // A function-local static: created once, the other threads wait for it.
    static Logger logger;
    return logger;
}

void Logger::emit(Event event) const {
    if (enabled()) {
        std::shared_ptr<LogSink> sink;
        {
            // The lock covers just the pointer copy. The copy keeps the sink alive if another
            // thread replaces it during the call, and a slow sink does not hold up
            // set_test_sink().
            std::lock_guard lock(test_mutex_);
            sink = test_sink_;
        }
        // The flag was read before the lock, so the override may be gone by now; the event then
        // goes to the logger's own sink.
        if (sink) {
            sink->emit(event);
            return;
        }
    }
    sink_->emit(event);
}

std::shared_ptr<LogSink> Logger::set_test_sink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(test_mutex_);
    auto previous = std::exchange(test_sink_, std::move(sink));
    // Stored while the lock is held, so that concurrent calls leave the flag matching the final
    // test_sink_.
    enabled_.store(test_sink_ != nullptr, std::memory_order_relaxed);
    return previous;
}

OpsCounters& global_counters() {
    static OpsCounters counters;
    return counters;
}

std::string rfc3339_from(std::uint64_t seconds, std::uint32_t nanos) {
    const std::uint64_t secs_of_day = seconds % 86400;
    const std::uint64_t hour = secs_of_day / 3600;
    const std::uint64_t minute = (secs_of_day % 3600) / 60;
    const std::uint64_t second = secs_of_day % 60;
    const std::uint64_t millis = nanos / 1'000'000;

    // Civil date from the day count (days since 0000-03-01).
    const std::uint64_t z = seconds / 86400 + 719468;
    // An era is 400 years, or 146097 days. Years start on 1 March here, which puts the leap day at
    // the end.
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that division by 365 gives the year. For
    // 1970-01-01, doe is 135080 and yoe is 369.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them span 153 days. Day 306 gives mp 10, January,
    // which belongs to the next calendar year: 369 + 1600 + 1 = 1970.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, hour,
                       minute, second, millis);
}

std::string rfc3339_now() {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    const auto ns = since_epoch.count();
    // Cast to unsigned, a negative count would become a huge instant.
    if (ns < 0) return rfc3339_from(0, 0);  // a clock before 1970
    const auto total = static_cast<std::uint64_t>(ns);
    return rfc3339_from(total / 1'000'000'000,
                        static_cast<std::uint32_t>(total % 1'000'000'000));
}

std::string sanitize_path(std::string_view path) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);

    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto b = static_cast<unsigned char>(ch);
        // Drops control bytes and every byte of a multi-byte character, so the cut below cannot
        // split one.
        if (b >= 0x20 && b <= 0x7E) out.push_back(ch);
    }
    // 127 bytes pass unchanged; 128 become 127 plus the three-byte ellipsis.
    if (out.size() >= 128) {
        out.resize(127);
        out += "\xE2\x80\xA6";  // U+2026
    }
    return out;
}

}  // namespace corvane::ops
