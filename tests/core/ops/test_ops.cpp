/*
 * Checks the operational support code: timestamps, path sanitising for logs, event records, the
 * logger and the counters. An event takes its timestamp when built, gathers fields in call order
 * and goes through the logger to the current sink; with the default sink, emit_with never builds
 * it. The logger and the global counters are shared by the whole process, so tests that change
 * them put them back. The threaded tests join their workers before they read results.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ops/ops.hpp"

namespace corvane::ops {
namespace {

// --- timestamps -------------------------------------------------------------

struct InstantCase {
    // Whole seconds since 1970-01-01T00:00:00 UTC; nanos holds the fraction within that second.
    std::uint64_t seconds;
    std::uint32_t nanos;
    const char* text;
};

TEST(Rfc3339, FormatsInstants) {
    // Milliseconds are nanos divided by 1,000,000 and rounded down. For 86399 s and 1,000,000 ns,
    // 86399 = 23 * 3600 + 59 * 60 + 59 and the fraction is 1 ms, giving 23:59:59.001. The February
    // cases cover both century rules: 2000 is a leap year because 400 divides it, 2100 is not. The
    // last case is the final second that fits a four-digit year.
    const InstantCase cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z"},
        {0, 999'999'999, "1970-01-01T00:00:00.999Z"},   // truncated, not carried
        {59, 999'999'999, "1970-01-01T00:00:59.999Z"},  // no carry into the minute
        {86399, 1'000'000, "1970-01-01T23:59:59.001Z"},
        {951782400, 0, "2000-02-29T00:00:00.000Z"},     // day after 2000-02-28
        {951782399, 0, "2000-02-28T23:59:59.000Z"},
        {4107542400, 0, "2100-03-01T00:00:00.000Z"},    // day after 2100-02-28
        {4107456000, 0, "2100-02-28T00:00:00.000Z"},
        {1704067199, 500'000'000, "2023-12-31T23:59:59.500Z"},
        {1704067200, 0, "2024-01-01T00:00:00.000Z"},
        {253402300799, 0, "9999-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_from(c.seconds, c.nanos), c.text) << c.seconds << "." << c.nanos;
    }
}

TEST(Rfc3339, NowHasTheFixedShape) {
    const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    auto now = rfc3339_now();
    EXPECT_TRUE(std::regex_match(now, shape)) << now;
    // Comparing as text works as comparing in time, because the fields have fixed widths and run
    // from year down to millisecond.
    EXPECT_GE(now, "2024-01-01T00:00:00.000Z");  // the clock is read, not left at 0
}

// --- path sanitising ----------------------------------------------------------

struct SanitizeCase {
    std::string input;
    std::string output;
};

TEST(SanitizePath, Table) {
    const std::string printable127(127, 'a');
    const std::string printable128(128, 'b');
    // Sanitising runs in a fixed order: keep what follows the last "/", cut at "?", drop bytes
    // outside printable ASCII, then limit the length. Thus "/a/b?next=/c" becomes "c", since the
    // slash inside the query is the last one. The literal is split after \x7F because a following
    // "c" would be read as another hex digit.
    const SanitizeCase cases[] = {
        {"/docs/a.txt", "a.txt"},
        {"/docs/", ""},
        {"a.txt?x=1", "a.txt"},
        {"/a/b?next=/c", "c"},  // last "/" found before the query is cut
        {"", ""},
        {"plain", "plain"},
        {"/caf\xC3\xA9.txt", "caf.txt"},  // non-ASCII dropped
        {"/a\tb\x7F" "c", "abc"},         // tab and DEL dropped
        {"/with space.txt", "with space.txt"},
        {"/~tilde", "~tilde"},
        {"/" + printable127, printable127},
        {"/" + printable128, std::string(127, 'b') + "\xE2\x80\xA6"},
        // dropped characters do not count towards the length
        {"/" + printable127 + "\xC3\xA9\t", printable127},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_path(c.input), c.output) << c.input;
    }
    // The result is 127 kept bytes plus a three-byte UTF-8 ellipsis, so a buffer sized for 127
    // bytes would be too small for a shortened name.
    EXPECT_EQ(sanitize_path("/" + printable128).size(), 130u);
}

// --- events -----------------------------------------------------------------

TEST(Event, NewTakesTimestampAndDefaults) {
    Event e(2, EventKind::BodyReadTimeout, "body read timed out");
    EXPECT_FALSE(e.connection_id.has_value());
    EXPECT_TRUE(e.fields.empty());
    EXPECT_EQ(e.message, "body read timed out");
    EXPECT_EQ(e.reserved0, 0u);
    EXPECT_EQ(e.reserved1, 1u);
    EXPECT_EQ(e.level, 2);
    EXPECT_EQ(e.kind, EventKind::BodyReadTimeout);
    EXPECT_TRUE(std::regex_match(
        e.timestamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
}

TEST(Event, BorrowedAndOwnedMessagesGiveEqualRecords) {
    const std::string text = "denied: secret";
    Event borrowed(0, EventKind::FileDenied, std::string_view(text));
    Event owned(0, EventKind::FileDenied, std::string(text));
    // The timestamps are left out of the comparison because each event reads the clock for itself
    // and the two may differ.
    EXPECT_EQ(borrowed.message, owned.message);
    EXPECT_EQ(borrowed.level, owned.level);
    EXPECT_EQ(borrowed.kind, owned.kind);
    EXPECT_EQ(borrowed.fields, owned.fields);
    EXPECT_EQ(borrowed.connection_id, owned.connection_id);
    EXPECT_EQ(text, "denied: secret");  // the borrowed text is copied, not moved from
}

TEST(Event, FieldsChainInOrder) {
    auto e = Event(0, EventKind::BodyPolicyRejection, "too large")
                 .field(Field::u64("declared_bytes", 100))
                 .field(Field::u64("limit_bytes", 10))
                 .field(Field::text("path", "a.txt"));
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[0], Field::u64("declared_bytes", 100));
    EXPECT_EQ(e.fields[1], Field::u64("limit_bytes", 10));
    EXPECT_EQ(e.fields[2].key, "path");
    EXPECT_EQ(std::get<Field::Text>(e.fields[2].value).value, "a.txt");

    Event named(1, EventKind::ListenerReady, "listening");
    // Called on a named event, field changes that event in place, so the result can be ignored.
    named.field(Field::text("error_kind", "x"));
    EXPECT_EQ(named.fields.size(), 1u);
}

TEST(EventKind, DisplayNames) {
    EXPECT_EQ(event_kind_name(EventKind::ProcessStarting), "process_starting");
    EXPECT_EQ(event_kind_name(EventKind::ConnectionAccepted), "connection_accepted");
    EXPECT_EQ(event_kind_name(EventKind::RootEscapeDenied), "root_escape_denied");
    EXPECT_EQ(event_kind_name(EventKind::ServiceInvocationSuppressed),
              "service_invocation_suppressed");
    EXPECT_EQ(event_kind_name(EventKind::LogSinkFailure), "log_sink_failure");
    // Pins two numeric values, so inserting or removing an enumerator ahead of them makes the test
    // fail.
    EXPECT_EQ(static_cast<int>(EventKind::FileNotFound), 20);
    EXPECT_EQ(static_cast<int>(EventKind::LogSinkFailure), 36);
    EXPECT_EQ(fmt::format("{}", EventKind::ServiceTimeout), "service_timeout");

    // 37 distinct names, all snake_case.
    std::set<std::string_view> names;
    // The cast relies on enumerators that run from 0 without gaps. The set drops repeats, so a
    // duplicated name leaves it smaller than event_kind_count.
    for (std::size_t i = 0; i < event_kind_count; ++i) {
        auto name = event_kind_name(static_cast<EventKind>(i));
        EXPECT_TRUE(std::regex_match(std::string(name), std::regex("[a-z_]+"))) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), event_kind_count);
}

// --- logger -----------------------------------------------------------------

class RecordingSink final : public LogSink {
public:
    // Takes the lock because several threads may emit through the one logger at once, and an
    // unguarded push_back would be a data race.
    void emit(const Event& e) override {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    void flush() override {}
    // Returns a copy made under the lock, so the caller can inspect it without holding the mutex
    // while other threads go on emitting.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// Installs a recording sink for one test and always restores the process sink.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::global().set_test_sink(sink_); }
    // Runs even after a failed assertion in the test body, so a recording sink does not leak into
    // later tests. Passing null selects the process sink again.
    void TearDown() override { Logger::global().set_test_sink(nullptr); }
    // The framework creates a new fixture object for each test, so recording starts from an empty
    // list.
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Uses no fixture, so the process sink is in place. Both the member and the free emit_with must
// skip the callback, which spares callers the cost of building an event nobody wants.
TEST(Logger, ProcessSinkWantsNothingAndSkipsBuilding) {
    auto& logger = Logger::global();
    EXPECT_FALSE(logger.enabled());
    bool built = false;
    logger.emit_with([&] {
        built = true;
        return Event(0, EventKind::ConnectionAccepted, "accepted");
    });
    emit_with([&] {
        built = true;
        return Event(0, EventKind::ConnectionAccepted, "accepted");
    });
    EXPECT_FALSE(built);
    logger.emit(Event(0, EventKind::ConnectionAccepted, "accepted"));  // discarded
}

TEST_F(LoggerTest, RecordingSinkSeesEventsInOrder) {
    auto& logger = Logger::global();
    EXPECT_TRUE(logger.enabled());
    auto e = Event(3, EventKind::ConnectionPanic, "panic").field(Field::text("error_kind", "x"));
    e.connection_id = 7;
    logger.emit(std::move(e));
    emit_with([] { return Event(1, EventKind::ShutdownComplete, std::string("done")); });

    auto seen = sink_->events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, EventKind::ConnectionPanic);
    EXPECT_EQ(seen[0].level, 3);
    EXPECT_EQ(seen[0].connection_id, std::optional<std::uint64_t>(7));
    EXPECT_EQ(seen[0].fields, std::vector<Field>{Field::text("error_kind", "x")});
    EXPECT_EQ(seen[1].kind, EventKind::ShutdownComplete);
    EXPECT_EQ(seen[1].message, "done");
}

TEST_F(LoggerTest, RemovingTheTestSinkRestoresTheDiscardingSink) {
    // The call hands back the sink it replaces. The event emitted after it must not reach that
    // sink, although the test still holds it.
    auto previous = Logger::global().set_test_sink(nullptr);
    EXPECT_EQ(previous, sink_);
    EXPECT_FALSE(Logger::global().enabled());
    Logger::global().emit(Event(0, EventKind::FileError, "x"));
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(LoggerTest, ManyThreadsShareOneLoggerAndSink) {
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    // Sized before the threads start, so each one writes its own element and nothing reallocates;
    // no lock is needed.
    std::vector<Logger*> seen(threads, nullptr);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &seen] {
            seen[t] = &Logger::global();
            for (int i = 0; i < per_thread; ++i) {
                emit_with([] { return Event(0, EventKind::KeepAliveClosed, "closed"); });
            }
        });
    }
    // The joins must come before the checks: they make the threads' writes visible, and the
    // threads hold a reference to the local vector. A total of 8 * 200 = 1600 events shows that
    // none was lost.
    for (auto& th : pool) th.join();
    for (auto* p : seen) EXPECT_EQ(p, &Logger::global());
    EXPECT_EQ(sink_->events().size(), static_cast<std::size_t>(threads * per_thread));
}

// --- counters ---------------------------------------------------------------

TEST(OpsCounters, StartAtZeroAndMoveByRelaxedAddAndSub) {
    // A local instance, so counts made elsewhere in the process cannot disturb the zero check.
    OpsCounters c;
    for (std::size_t i = 0; i < counter_count; ++i) EXPECT_EQ(c.load(static_cast<Counter>(i)), 0u);
    c.add(Counter::ActiveConnections);
    c.add(Counter::ActiveConnections);
    c.sub(Counter::ActiveConnections);
    c.add(Counter::AcceptErrors, 5);
    EXPECT_EQ(c.load(Counter::ActiveConnections), 1u);
    EXPECT_EQ(c.load(Counter::AcceptErrors), 5u);
    EXPECT_EQ(c.load(Counter::AcceptedConnections), 0u);
    EXPECT_EQ(static_cast<std::size_t>(Counter::AcceptErrors), 12u);
}

// Each counter sits on its own cache line.
static_assert(sizeof(OpsCounters) >= counter_count * 64);
// Size alone does not show where the block starts; the alignment rules out a start in the middle
// of a 64-byte line.
static_assert(alignof(OpsCounters) >= 64);

TEST(OpsCounters, GlobalIsOneInstanceAcrossThreads) {
    auto& counters = global_counters();
    // The global counter may already hold a value, so the test measures the difference: 8 * 10000
    // = 80000.
    const auto before = counters.load(Counter::Spare13);
    constexpr int threads = 8;
    constexpr int per_thread = 10000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([] {
            for (int i = 0; i < per_thread; ++i) global_counters().add(Counter::Spare13);
        });
    }
    // Relaxed operations order nothing between threads; it is the join that guarantees the load
    // below sees all the additions.
    for (auto& th : pool) th.join();
    EXPECT_EQ(counters.load(Counter::Spare13) - before,
              static_cast<std::uint64_t>(threads * per_thread));
    counters.sub(Counter::Spare13, threads * per_thread);  // spare stays 0 for others
    EXPECT_EQ(&global_counters(), &counters);
}

}  // namespace
}  // namespace corvane::ops
