/*
 * Checks the default settings for serving static files and the validation of their limits.
 * `validate` either succeeds or returns a list of violations, so one call can report several bad
 * fields. The tests look at that list in two ways: as structs, which pins the order of the checks,
 * and as text made by `rendered`, which lets a table of small changes to the defaults state the
 * messages it expects. The last test covers the duration type behind the time limits, which must
 * tell zero from a single nanosecond.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "static_files/config.hpp"
#include "static_files/limits.hpp"

namespace corvane::static_files::config {
namespace {

// An empty result stands for success. A failure with no entries would look the same to the caller,
// so it is caught here.
std::vector<std::string> rendered(const Limits& limits) {
    std::vector<std::string> out;
    auto r = limits.validate();
    if (r) return out;
    EXPECT_FALSE(r.error().empty()) << "a failure never carries an empty list";
    for (const auto& e : r.error()) {
        // The error {"63", "stream_chunk_size", ">= 64"} becomes "stream_chunk_size must be >= 64:
        // got 63": the value comes first in the struct but last in the text.
        out.push_back(std::string(e.field) + " must be " + std::string(e.requirement) +
                      ": got " + e.value);
    }
    return out;
}

TEST(ServeConfig, Defaults) {
    const auto c = ServeConfig::defaults();
    EXPECT_EQ(c.root, std::filesystem::path("."));
    EXPECT_EQ(c.limits.max_connections, 64u);
    EXPECT_EQ(c.limits.max_file_streams, 32u);
    EXPECT_EQ(c.limits.max_request_body_bytes, 0u);
    EXPECT_EQ(c.limits.listing_limit, 4096u);
    EXPECT_EQ(c.limits.reserved_count_1, 1048576u);
    EXPECT_EQ(c.limits.reserved_count_2, 255u);
    EXPECT_EQ(c.limits.stream_chunk_size, 8192u);
    EXPECT_EQ(c.limits.header_read_timeout, Duration::from_secs(10));
    EXPECT_EQ(c.limits.connection_total_timeout, Duration::from_secs(60));
    EXPECT_EQ(c.limits.handler_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.limits.body_read_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.limits.graceful_shutdown_timeout, Duration::from_secs(10));
    EXPECT_EQ(c.reserved_duration, Duration::from_secs(30));
    EXPECT_EQ(c.bind.to_string(), "127.0.0.1:8000");
    EXPECT_EQ(c.bind, http::SocketAddr::parse("127.0.0.1:8000"));
    EXPECT_EQ(c.policy, fs::StaticPolicy{});
    // Equality with a default-built policy would still hold if that default changed, so the three
    // switches are also checked to be off.
    EXPECT_FALSE(c.policy.directory_listing || c.policy.follow_symlinks ||
                 c.policy.allow_dotfiles);
}

TEST(LimitsValidate, DefaultsPass) {
    EXPECT_TRUE(ServeConfig::defaults().limits.validate().has_value());
}

TEST(LimitsValidate, AllZeroListsEveryViolationInCheckOrder) {
    // Fields that stay out of the list below although they are zero here, such as listing_limit,
    // have no lower bound.
    const Limits zero{};
    auto r = zero.validate();
    ASSERT_FALSE(r.has_value());
    const std::vector<LimitsError> expected = {
        {"0", "max_connections", "> 0"},
        {"0", "max_file_streams", "> 0"},
        {"0s", "header_read_timeout", "> 0"},
        {"0s", "connection_total_timeout", "> 0"},
        {"0s", "handler_timeout", "> 0"},
        {"0s", "body_read_timeout", "> 0"},
        {"0s", "graceful_shutdown_timeout", "> 0"},
        {"0", "stream_chunk_size", ">= 64"},
    };
    // Comparing whole lists makes the order part of the contract: counts first, then durations,
    // then the chunk size.
    EXPECT_EQ(r.error(), expected);
}

struct LimitsCase {
    const char* name;
    // A plain function pointer, so the lambda of a case cannot capture anything.
    void (*change)(Limits&);
    // Empty means that the changed limits must be accepted.
    std::vector<std::string> violations;
};

TEST(LimitsValidate, Table) {
    const LimitsCase cases[] = {
        {"chunk 64 accepted", [](Limits& l) { l.stream_chunk_size = 64; }, {}},
        {"chunk 1 MiB accepted", [](Limits& l) { l.stream_chunk_size = 1048576; }, {}},
        {"chunk 63", [](Limits& l) { l.stream_chunk_size = 63; },
         {"stream_chunk_size must be >= 64: got 63"}},
        {"chunk 1 MiB + 1", [](Limits& l) { l.stream_chunk_size = 1048577; },
         {"stream_chunk_size must be <= 1048576 (1 MiB): got 1048577"}},
        {"chunk max u64", [](Limits& l) { l.stream_chunk_size = UINT64_MAX; },
         {"stream_chunk_size must be <= 1048576 (1 MiB): got 18446744073709551615"}},
        {"one nanosecond is not zero",
         [](Limits& l) {
             // The same span is built in two ways. A check of the seconds alone would take both
             // for zero.
             l.header_read_timeout = Duration::from_nanos(1);
             l.graceful_shutdown_timeout = Duration{0, 1};
         },
         {}},
        {"body limit 0 and the unvalidated fields take any value",
         [](Limits& l) {
             l.max_request_body_bytes = 0;
             l.listing_limit = 0;
             l.reserved_count_1 = 0;
             l.reserved_count_2 = 0;
         },
         {}},
        {"max_file_streams has no upper bound", [](Limits& l) { l.max_file_streams = UINT64_MAX; },
         {}},
        {"zero count and zero duration together",
         [](Limits& l) {
             l.max_file_streams = 0;
             l.body_read_timeout = Duration{};
             // Zero breaks the lower bound only, so the chunk size adds one message and not a
             // second one for the upper bound.
             l.stream_chunk_size = 0;
         },
         {"max_file_streams must be > 0: got 0", "body_read_timeout must be > 0: got 0s",
          "stream_chunk_size must be >= 64: got 0"}},
        {"a single zero connection count",
         [](Limits& l) { l.max_connections = 0; },
         {"max_connections must be > 0: got 0"}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        Limits l = ServeConfig::defaults().limits;
        c.change(l);
        // Taken after the change, so a difference later can only come from validation, for example
        // from clamping a value.
        const Limits before = l;
        EXPECT_EQ(rendered(l), c.violations) << c.name;
        EXPECT_EQ(l, before) << c.name << ": validate changes nothing";
    }
}

TEST(Duration, ZeroOnlyWhenBothPartsAreZero) {
    EXPECT_TRUE(Duration{}.is_zero());
    EXPECT_FALSE(Duration::from_nanos(1).is_zero());
    EXPECT_FALSE(Duration::from_secs(1).is_zero());
    // Whole seconds are carried over: 2,500,000,000 ns is 2 s and 500,000,000 ns.
    EXPECT_EQ(Duration::from_nanos(2'500'000'000), (Duration{2, 500'000'000}));
}

}  // namespace
}  // namespace corvane::static_files::config
