#include "static_files/file_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "runtime/semaphore.hpp"

using corvane::static_files::response::FileStreamBody;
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
