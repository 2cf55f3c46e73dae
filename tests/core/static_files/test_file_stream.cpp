#include "static_files/file_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/engine_fixture.hpp"
#include "fixture.hpp"
#include "runtime/semaphore.hpp"

using corvane::static_files::response::FileStreamBody;
using corvane::static_files::response::PageCache;
using corvane::runtime::Semaphore;
namespace ts = corvane::testing_static;

namespace {

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

struct Fixture : ::testing::Test {
    ts::TempDir dir;
    corvane::runtime::Runtime rt = ts::make_runtime();
    Semaphore streams{4};

    corvane::static_files::response::FileStreamPermit permit() {
        auto p = streams.try_acquire();
        EXPECT_TRUE(p.has_value());
        return std::move(*p);
    }
};

}  // namespace

TEST_F(Fixture, WholeFileFramesAndRoutes) {
    struct Case {
        std::size_t file_len, chunk;
        std::vector<std::size_t> frames;
    };
    const std::vector<Case> cases = {
        {0, 8192, {}},
        {192, 64, {64, 64, 64}},              // exactly three chunks
        {200, 64, {64, 64, 64, 8}},
        {300 * 1024, 65536, {65536, 65536, 65536, 65536, 45056}},  // across read batches
    };
    for (bool pool_only : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.file_len << "/" << c.chunk
                                            << (pool_only ? " pool" : " page cache"));
            const std::string content = pattern(c.file_len);
            dir.write("f.bin", content);
            auto body = FileStreamBody::whole_file(dir.open("f.bin"), c.file_len, permit(),
                                                   c.chunk);
            if (pool_only) body->disable_page_cache_reads();
            const auto d = ts::drain(rt, body);
            EXPECT_EQ(d.frames, c.frames);
            EXPECT_EQ(d.data, content);
            EXPECT_FALSE(d.error.has_value());
            EXPECT_TRUE(d.ended);
            // The permit is back once the body has ended, even while it is still held.
            EXPECT_FALSE(body->holds_permit());
            EXPECT_EQ(streams.available_permits(), 4u);
        }
    }
}

TEST_F(Fixture, RangeSendsExactlyTheRange) {
    const std::string content = pattern(100);
    dir.write("f.bin", content);
    // 10 bytes with a large chunk size: one frame of 10, then the end.
    auto body = FileStreamBody::range(dir.open("f.bin"), 37, 10, permit(), 8192);
    const auto d = ts::drain(rt, body);
    EXPECT_EQ(d.frames, (std::vector<std::size_t>{10}));
    EXPECT_EQ(d.data, content.substr(37, 10));
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(streams.available_permits(), 4u);
}

TEST_F(Fixture, FileShorterThanAnnouncedFailsWithoutEvent) {
    ts::CapturedEvents events;
    dir.write("f.bin", pattern(100));
    // Announced 300 (the file shrank after it was planned), and a range past the end.
    for (bool range : {false, true}) {
        SCOPED_TRACE(range ? "range" : "whole");
        auto body = range ? FileStreamBody::range(dir.open("f.bin"), 50, 100, permit(), 64)
                          : FileStreamBody::whole_file(dir.open("f.bin"), 300, permit(), 64);
        const auto d = ts::drain(rt, body);
        const std::size_t sent = range ? 50 : 100;
        EXPECT_EQ(d.data.size(), sent);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->kind(), corvane::IoErrorKind::UnexpectedEof);
        EXPECT_TRUE(d.ended);
        EXPECT_EQ(streams.available_permits(), 4u);
    }
    EXPECT_TRUE(events.events().empty());
}

TEST_F(Fixture, FileLongerThanAnnouncedIsCut) {
    const std::string content = pattern(1000);
    dir.write("f.bin", content);
    auto body = FileStreamBody::whole_file(dir.open("f.bin"), 130, permit(), 64);
    const auto d = ts::drain(rt, body);
    EXPECT_EQ(d.frames, (std::vector<std::size_t>{64, 64, 2}));
    EXPECT_EQ(d.data, content.substr(0, 130));
    EXPECT_TRUE(d.ended);
}

TEST_F(Fixture, ReadErrorGivesOneEventOneErrorThenEnd) {
    ts::CapturedEvents events;
    dir.mkdir("d");
    // Reading a directory fails with EISDIR.
    for (bool pool_only : {false, true}) {
        auto body = FileStreamBody::whole_file(dir.open("d"), 10, permit(), 64);
        if (pool_only) body->disable_page_cache_reads();
        const auto d = ts::drain(rt, body);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->raw_os_error(), EISDIR);
        EXPECT_TRUE(d.frames.empty());
        EXPECT_TRUE(d.ended);
        EXPECT_EQ(streams.available_permits(), 4u);
    }
    const auto got = events.events();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& e : got) {
        EXPECT_EQ(e.level, 2);
        EXPECT_EQ(e.kind, corvane::ops::EventKind::FileError);
        EXPECT_EQ(e.message,
                  "file stream I/O error: " + corvane::IoError::from_errno(EISDIR).to_string());
        EXPECT_FALSE(e.connection_id.has_value());
        EXPECT_TRUE(e.fields.empty());
    }
}

TEST_F(Fixture, DroppingABodyReleasesItsPermit) {
    dir.write("f.bin", pattern(1000));
    auto body = FileStreamBody::whole_file(dir.open("f.bin"), 1000, permit(), 64);
    ts::drain(rt, body, 1);  // one frame, then the client goes away
    EXPECT_EQ(streams.available_permits(), 3u);
    body.reset();
    EXPECT_EQ(streams.available_permits(), 4u);
}

TEST_F(Fixture, CachedBodyIsReadWholeOrLeftToTheStream) {
    using corvane::static_files::response::kCopiedBodyBytes;
    using corvane::static_files::response::read_cached_body;
    const std::string content = pattern(612);
    dir.write("f.bin", content);
    auto fd = dir.open("f.bin");
    struct Case {
        const char* name;
        std::uint64_t length;  // as announced (the file holds 612 bytes)
        bool read;
    };
    const std::vector<Case> cases = {
        {"whole", 612, true},
        {"shorter than the file: the announced length", 100, true},
        {"longer than the file", 700, false},
        {"empty", 0, false},
        {"too long to copy", kCopiedBodyBytes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = permit();
        auto bytes = read_cached_body(fd.get(), c.length, held);
        ASSERT_EQ(bytes.has_value(), c.read);
        // The permit moves into the bytes only when they are read.
        EXPECT_EQ(held.holds(), !c.read);
        if (!c.read) continue;
        EXPECT_EQ(bytes->to_string(), content.substr(0, c.length));
        EXPECT_EQ(streams.available_permits(), 3u);
        auto copy = bytes->slice(1, 10);
        bytes.reset();
        EXPECT_EQ(streams.available_permits(), 3u);  // a slice still holds it
        copy = corvane::Bytes();
        EXPECT_EQ(streams.available_permits(), 4u);
    }
}

// ---- file slices ---------------------------------------------------------------------

namespace {

std::atomic<int> g_probes{0};

PageCache counted_probe(int fd, std::uint64_t offset) noexcept {
    g_probes.fetch_add(1);
    return corvane::static_files::response::probe_page_cache(fd, offset);
}

// Windows of 64 KiB alternate between cached and not, whatever the page cache holds.
PageCache alternating_probe(int, std::uint64_t offset) noexcept {
    g_probes.fetch_add(1);
    return (offset / 65536) % 2 == 0 ? PageCache::Cached : PageCache::NotCached;
}

enum class Route { Cached, Alternating, PoolOnly };

struct SliceServer {
    Fixture& f;
    std::string name;
    std::uint64_t start, length;
    Route route;
    corvane::engine::testing::EngineServer server;

    SliceServer(Fixture& fx, std::string file, std::uint64_t s, std::uint64_t n, Route r,
                corvane::engine::ServerOptions options = {})
        : f(fx), name(std::move(file)), start(s), length(n), route(r),
          server(handler(), std::move(options)) {}

    corvane::engine::RequestHandler handler() {
        using corvane::engine::Response;
        return [this](const corvane::engine::RequestHead&,
                      std::shared_ptr<corvane::engine::IncomingBody>) -> corvane::Task<Response> {
            auto body = FileStreamBody::range(f.dir.open(name), start, length, f.permit(), 65536);
            if (route == Route::Cached) body->set_page_cache_probe(counted_probe);
            if (route == Route::Alternating) body->set_page_cache_probe(alternating_probe);
            if (route == Route::PoolOnly) body->disable_page_cache_reads();
            Response r;
            r.fields.push_back({"content-length", std::to_string(length)});
            r.body = std::static_pointer_cast<corvane::engine::StreamBody>(body);
            co_return r;
        };
    }
};

// A raw client that reads everything until the server closes.
struct DrainingClient {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    DrainingClient(unsigned short port, int rcvbuf) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~DrainingClient() { ::close(fd); }
    // Reads until at least `n` bytes are in `got`; false at the end or after 5 s without data.
    bool read_to(std::string& got, std::size_t n) {
        char buf[65536];
        while (got.size() < n) {
            const auto k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0) return false;
            got.append(buf, static_cast<std::size_t>(k));
        }
        return true;
    }
};

}  // namespace

// Slices interleave with copied batches and keep the offsets: the batch first, then
// the slice from where it ended, then the tail; the permit goes with the last byte.
TEST_F(Fixture, SlicesFollowTheBatchAndEndTheBody) {
    dir.write("f.bin", pattern(300 * 1024));
    auto body = FileStreamBody::whole_file(dir.open("f.bin"), 300 * 1024, permit(), 65536);
    auto first = ts::drain(rt, body, 1);  // reads a batch of two chunks, hands out one
    EXPECT_EQ(first.frames, (std::vector<std::size_t>{65536}));
    EXPECT_FALSE(body->cached_slice(1 << 20).has_value());  // the batch goes first
    ASSERT_TRUE(body->next_ready().has_value());
    auto slice = body->cached_slice(256 * 1024);
    ASSERT_TRUE(slice.has_value());
    EXPECT_EQ(slice->offset, 128u * 1024);
    EXPECT_EQ(slice->length, 172u * 1024);  // what is left, under the 256 KiB asked for
    body->slice_sent(100 * 1024);           // the socket took part of it
    slice = body->cached_slice(256 * 1024);
    ASSERT_TRUE(slice.has_value());
    EXPECT_EQ(slice->offset, 228u * 1024);
    EXPECT_EQ(slice->length, 72u * 1024);
    EXPECT_TRUE(body->holds_permit());
    body->slice_sent(72 * 1024);
    EXPECT_FALSE(body->holds_permit());
    EXPECT_FALSE(body->cached_slice(1).has_value());
    EXPECT_TRUE(ts::drain(rt, body).ended);
}

TEST_F(Fixture, EngineSendsSlicesCopiesAndPoolReadsAlike) {
    struct Case {
        const char* what;
        std::size_t file_len;
        std::uint64_t start, length;
        int rcvbuf;  // 0: the default
        Route route;
        bool probed;
    };
    const std::vector<Case> cases = {
        {"whole 64 KiB", 65536, 0, 65536, 0, Route::Cached, true},
        {"range", 1 << 20, 100001, 300000, 0, Route::Cached, true},
        {"several slices, full socket", 3 << 20, 0, 3 << 20, 16384, Route::Cached, true},
        {"cold windows between slices", (1 << 20) + 5, 0, (1 << 20) + 5, 0, Route::Alternating,
         true},
        {"cold windows, full socket", 2 << 20, 7, (2 << 20) - 7, 16384, Route::Alternating, true},
        {"pool reads only", 1 << 20, 0, 1 << 20, 0, Route::PoolOnly, false},
        {"small body, copied", 612, 0, 612, 0, Route::Cached, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = pattern(c.file_len);
        dir.write("f.bin", content);
        const std::string expected = content.substr(c.start, c.length);
        g_probes = 0;
        SliceServer s(*this, "f.bin", c.start, c.length, c.route);
        {
            corvane::engine::testing::Client client(s.server.port(), c.rcvbuf);
            ASSERT_TRUE(client.connected());
            // Two on one connection: the second's head must follow the first's last byte.
            ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nhost: x\r\n\r\n"
                                    "GET /b HTTP/1.1\r\nhost: x\r\n\r\n"));
            for (int i = 0; i < 2; ++i) {
                auto r = client.read_response();
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(r->status, 200);
                EXPECT_EQ(r->body.size(), expected.size());
                EXPECT_TRUE(r->body == expected);
            }
        }
        auto outcome = s.server.outcome();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(*outcome);
        EXPECT_EQ(g_probes.load() > 0, c.probed);
        EXPECT_EQ(streams.available_permits(), 4u);
    }
}

// A file cut short while it is sent: the answer is cut too (never padded or ended as
// if complete), every byte that did go out is the file's, and the permit comes back.
TEST_F(Fixture, FileTruncatedWhileSentAbortsTheConnection) {
    const std::size_t len = 32u << 20;
    const std::string content = pattern(len);
    const auto path = dir.write("f.bin", content);
    SliceServer s(*this, "f.bin", 0, len, Route::Cached);
    DrainingClient client(s.server.port(), 4096);
    ASSERT_EQ(::send(client.fd, "GET / HTTP/1.1\r\nhost: x\r\n\r\n", 27, MSG_NOSIGNAL), 27);
    std::string got;
    ASSERT_TRUE(client.read_to(got, 128 * 1024));
    // Cut at a large-page boundary far beyond what the sockets can hold by now, so the
    // pages already queued are not touched.
    ASSERT_EQ(::truncate(path.c_str(), 8 << 20), 0);
    while (client.read_to(got, got.size() + 1)) {
    }
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string body = got.substr(head_end + 4);
    EXPECT_LT(body.size(), len);
    EXPECT_LE(body.size(), 8u << 20);
    EXPECT_TRUE(body == content.substr(0, body.size()));
    auto outcome = s.server.outcome();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, corvane::engine::EngineErrorKind::ResponseBody);
    EXPECT_EQ(streams.available_permits(), 4u);
}

// A peer that stops reading a slice loses the connection at the stall bound, and the
// body's permit with it.
TEST_F(Fixture, StalledReaderOfASliceIsCutAndFreesThePermit) {
    const std::size_t len = 16u << 20;
    dir.write("f.bin", pattern(len));
    corvane::engine::ServerOptions options;
    options.header_read_timeout = std::chrono::milliseconds(300);
    SliceServer s(*this, "f.bin", 0, len, Route::Cached, options);
    DrainingClient client(s.server.port(), 4096);
    ASSERT_EQ(::send(client.fd, "GET / HTTP/1.1\r\nhost: x\r\n\r\n", 27, MSG_NOSIGNAL), 27);
    auto outcome = s.server.outcome();
    ASSERT_TRUE(outcome.has_value()) << "the stalled send was not cut within the wait";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, corvane::engine::EngineErrorKind::SendTimeout);
    EXPECT_GT(g_probes.load(), 0);
    EXPECT_EQ(streams.available_permits(), 4u);
}

// A peer that resets the connection in the middle of a file costs the connection (and
// frees the permit), never the process.
TEST_F(Fixture, PeerGoneInTheMiddleOfASlice) {
    const std::size_t len = 16u << 20;
    dir.write("f.bin", pattern(len));
    SliceServer s(*this, "f.bin", 0, len, Route::Cached);
    for (int i = 0; i < 3; ++i) {
        {
            DrainingClient client(s.server.port(), 4096);
            ASSERT_EQ(::send(client.fd, "GET / HTTP/1.1\r\nhost: x\r\n\r\n", 27, MSG_NOSIGNAL), 27);
            std::string got;
            ASSERT_TRUE(client.read_to(got, 64 * 1024));
            const linger reset{1, 0};
            ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        auto outcome = s.server.outcome(static_cast<std::size_t>(i));
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().kind, corvane::engine::EngineErrorKind::Io);
        EXPECT_EQ(streams.available_permits(), 4u);
    }
}
