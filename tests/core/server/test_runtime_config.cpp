/*
 * Checks, without starting a server, how runtime settings are built and refused, and how the
 * errors and addresses they use turn into text. A RuntimeConfig is reached in two ways here:
 * through the chained setters of RuntimeConfigBuilder, or from a ServeConfig through
 * try_from_serve_config. The two report bad values differently, since the builder stops at the
 * first one while the conversion joins its violations into one message. Both return a result that
 * holds either the configuration or a ServerError, so the tests assert which one it is before
 * reading it. The remaining tests pin message texts, error codes and the accepted address syntax.
 */
#include <gtest/gtest.h>

#include "static_files/config.hpp"
#include "server/runtime_config.hpp"
#include "server/errors.hpp"

namespace corvane::server {
namespace {

// A body limit of 0 is itself a default and builds without error, so unlike the connection, stream
// and timeout settings it is not subject to a greater-than-zero check.
TEST(RuntimeConfigBuilder, EmptyBuilderGivesTheDefaults) {
    auto built = RuntimeConfigBuilder().build();
    ASSERT_TRUE(built.has_value());
    const RuntimeConfig& c = *built;
    EXPECT_EQ(c.request_body_mode, (BodyModeSetting{RequestBodyMode::Reject, 0}));
    EXPECT_EQ(c.header_read_timeout, Duration::from_secs(10));
    EXPECT_EQ(c.connection_total_timeout, Duration::from_secs(60));
    EXPECT_EQ(c.handler_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.body_read_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.graceful_shutdown_timeout, Duration::from_secs(10));
    EXPECT_EQ(c.bind.to_string(), "127.0.0.1:8000");
    EXPECT_EQ(c.max_connections, 64u);
    EXPECT_EQ(c.max_file_streams, 32u);
    EXPECT_EQ(c.max_request_body_bytes, 0u);
}

TEST(RuntimeConfigBuilder, SetValuesReplaceDefaultsAndLastSetWins) {
    RuntimeConfigBuilder b;
    // The mode and its number travel together as one setting, separate from
    // max_request_body_bytes, which is why 77 and 9 can both stand in the same configuration.
    b.max_connections(3).max_connections(5).request_body_mode(RequestBodyMode::Stream, 77);
    b.handler_timeout(Duration::from_nanos(1)).max_request_body_bytes(9);
    auto c = b.build();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->max_connections, 5u);
    EXPECT_EQ(c->request_body_mode, (BodyModeSetting{RequestBodyMode::Stream, 77}));
    EXPECT_EQ(c->handler_timeout, Duration::from_nanos(1));  // one nanosecond passes
    EXPECT_EQ(c->max_request_body_bytes, 9u);
}

// Only the first zero is reported, in the fixed check order.
TEST(RuntimeConfigBuilder, RefusesTheFirstZeroInCheckOrder) {
    // The lambdas capture nothing, so each converts to a plain function pointer and the table
    // needs no std::function.
    struct Case {
        void (*set)(RuntimeConfigBuilder&);
        const char* text;
    };
    // An empty Duration counts as zero. Rows that set two zeros expect the field checked earlier:
    // the first row zeroes max_connections and handler_timeout, and max_connections is named.
    // Reordering the checks in build() breaks these rows.
    const Case cases[] = {
        {[](RuntimeConfigBuilder& b) { b.max_connections(0).handler_timeout({}); },
         "max_connections must be > 0"},
        {[](RuntimeConfigBuilder& b) { b.max_file_streams(0).header_read_timeout({}); },
         "max_file_streams must be > 0"},
        {[](RuntimeConfigBuilder& b) { b.header_read_timeout({}).graceful_shutdown_timeout({}); },
         "header_read_timeout must be > 0"},
        {[](RuntimeConfigBuilder& b) { b.connection_total_timeout({}); },
         "connection_total_timeout must be > 0"},
        {[](RuntimeConfigBuilder& b) { b.handler_timeout({}).body_read_timeout({}); },
         "handler_timeout must be > 0"},
        {[](RuntimeConfigBuilder& b) { b.body_read_timeout({}); }, "body_read_timeout must be > 0"},
        {[](RuntimeConfigBuilder& b) { b.graceful_shutdown_timeout({}); },
         "graceful_shutdown_timeout must be > 0"},
    };
    for (const auto& c : cases) {
        RuntimeConfigBuilder b;
        c.set(b);
        auto built = b.build();
        // The assertion ends the test on a success value, because error() may be read only when
        // there is an error. The streamed text tells which row failed.
        ASSERT_FALSE(built.has_value()) << c.text;
        EXPECT_EQ(built.error().kind(), ServerError::Kind::Config);
        EXPECT_EQ(built.error().message(), std::string("configuration error: ") + c.text);
    }
}

TEST(TryFromServeConfig, DefaultsCarryOver) {
    auto c = try_from_serve_config(static_files::config::ServeConfig::defaults());
    ASSERT_TRUE(c.has_value());
    // Comparing whole configurations makes a default that differs between ServeConfig and the
    // builder fail here, whichever field it is in.
    EXPECT_EQ(*c, *RuntimeConfigBuilder().build());
}

// Besides the copied values, this pins that raising the body limit to 99 does not change the body
// mode, which stays Reject.
TEST(TryFromServeConfig, CopiesLimitsAndBind) {
    auto sc = static_files::config::ServeConfig::defaults();
    sc.limits.max_connections = 7;
    sc.limits.max_request_body_bytes = 99;
    sc.limits.body_read_timeout = Duration::from_secs(4);
    sc.bind = *http::SocketAddr::parse("[::1]:9");
    auto c = try_from_serve_config(sc);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->max_connections, 7u);
    EXPECT_EQ(c->max_request_body_bytes, 99u);
    EXPECT_EQ(c->body_read_timeout, Duration::from_secs(4));
    EXPECT_EQ(c->bind.to_string(), "[::1]:9");
    EXPECT_EQ(c->request_body_mode.mode, RequestBodyMode::Reject);
}

TEST(TryFromServeConfig, ReportsEveryViolationJoined) {
    auto sc = static_files::config::ServeConfig::defaults();
    sc.limits.max_file_streams = 0;
    // 2000000 lies above the upper bound of 1048576, so this conversion has two violations to
    // join, in different fields.
    sc.limits.stream_chunk_size = 2000000;
    auto c = try_from_serve_config(sc);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              "configuration error: max_file_streams must be > 0: got 0; "
              "stream_chunk_size must be <= 1048576 (1 MiB): got 2000000");

    // Starting again from the defaults drops the two earlier violations. The three new ones come
    // out in check order, not in the order they are set here, and text() returns them without the
    // "configuration error: " prefix that message() adds.
    sc = static_files::config::ServeConfig::defaults();
    sc.limits.max_connections = 0;
    sc.limits.stream_chunk_size = 0;
    sc.limits.handler_timeout = {};
    EXPECT_EQ(try_from_serve_config(sc).error().text(),
              "max_connections must be > 0: got 0; handler_timeout must be > 0: got 0s; "
              "stream_chunk_size must be >= 64: got 0");
}

TEST(ServerError, DisplayTexts) {
    // Row order matters: the loop below expects each error's code to equal its row index, from 0
    // for bind to 9 for terminal_runtime. A new error kind belongs at the position of its code.
    const std::pair<ServerError, const char*> cases[] = {
        {ServerError::bind(IoError::from_errno(EADDRINUSE)),
         "failed to bind: Address already in use (os error 98)"},
        {ServerError::config("x"), "configuration error: x"},
        {ServerError::already_started(), "server already started"},
        {ServerError::not_started(), "server not started"},
        {ServerError::accept(IoError::custom(IoErrorKind::Other, "server task panicked: boom")),
         "accept error: server task panicked: boom"},
        {ServerError::tls_setup("t"), "TLS setup error: t"},
        {ServerError::transport("t"), "transport error: t"},
        {ServerError::shutdown_timed_out(), "graceful shutdown timed out"},
        {ServerError::startup("server failed during startup"),
         "startup error: server failed during startup"},
        {ServerError::terminal_runtime("t"), "terminal runtime error: t"},
    };
    std::uint8_t tag = 0;
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(e.message(), text);
        EXPECT_EQ(e.code(), tag++);
    }
    EXPECT_EQ(shutdown_result_name(ShutdownResult::Clean), "Clean");
    EXPECT_EQ(shutdown_result_name(ShutdownResult::Timeout), "Timeout");
    EXPECT_EQ(shutdown_result_name(ShutdownResult::Forced), "Forced");
}

TEST(SocketAddr, ParsesAndDisplays) {
    // Output is the canonical form, not an echo of the input: "[0:0::1]:80" comes back as
    // "[::1]:80". A numeric scope such as %3 is kept.
    const std::pair<const char*, const char*> good[] = {
        {"127.0.0.1:8000", "127.0.0.1:8000"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:65535", "[::1]:65535"},
        {"[0:0::1]:80", "[::1]:80"},
        {"[fe80::1%3]:80", "[fe80::1%3]:80"},
    };
    for (const auto& [in, out] : good) {
        auto a = http::SocketAddr::parse(in);
        ASSERT_TRUE(a.has_value()) << in;
        EXPECT_EQ(a->to_string(), out);
    }
    // The refusals cover a missing or empty port, 65536 as the first value beyond 16 bits, IPv6
    // without brackets, IPv4 inside them, host names, a sign or space before the port, and a scope
    // that is not a number.
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80",
                            "[::1]80", "[127.0.0.1]:80", "localhost:80", "1.2.3.4:+80",
                            "1.2.3.4: 80", "[::1%x]:1"}) {
        EXPECT_FALSE(http::SocketAddr::parse(bad).has_value()) << bad;
    }
    // Being unspecified depends on the address alone; port 1 in these inputs does not matter.
    EXPECT_TRUE(http::SocketAddr::parse("0.0.0.0:1")->is_unspecified());
    EXPECT_TRUE(http::SocketAddr::parse("[::]:1")->is_unspecified());
    EXPECT_FALSE(http::SocketAddr::parse("[::1]:1")->is_unspecified());
}

}  // namespace
}  // namespace corvane::server
