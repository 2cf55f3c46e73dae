// The read buffer: bytes kept across growth and compaction, the cap, and giving the
// storage back while idle.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/read_buffer.hpp"

namespace corvane::engine {
namespace {

void put(ReadBuffer& b, std::string_view s) {
    auto room = b.prepare();
    ASSERT_GE(room.size(), s.size());
    std::memcpy(room.data(), s.data(), s.size());
    b.commit(s.size());
}

TEST(ReadBuffer, PrepareCommitConsumeKeepOrderAcrossGrowthAndCompaction) {
    ReadBuffer b(1 << 20);
    EXPECT_EQ(b.capacity(), 0u);  // nothing allocated before the first read
    std::string want;
    for (int i = 0; i < 200; ++i) {
        std::string piece(1000 + i, static_cast<char>('a' + i % 26));
        put(b, piece);
        want += piece;
        if (i % 3 == 0) {  // consume some, so that compaction moves the rest
            b.consume(700);
            want.erase(0, 700);
        }
        ASSERT_EQ(b.view(), want) << i;
    }
    EXPECT_GE(b.prepare().size(), ReadBuffer::kMinRoom);
}

TEST(ReadBuffer, CapBoundsWhatIsBuffered) {
    ReadBuffer b(20000);
    const std::string big(50000, 'x');
    EXPECT_EQ(b.append(big), 20000u);
    EXPECT_TRUE(b.full());
    EXPECT_TRUE(b.prepare().empty());
    EXPECT_EQ(b.append("y"), 0u);
    b.consume(5000);
    EXPECT_FALSE(b.full());
    EXPECT_EQ(b.append(big), 5000u);
    EXPECT_EQ(b.size(), 20000u);
    EXPECT_LE(b.capacity(), 20000u);
}

TEST(ReadBuffer, ReleaseOnlyWhenEmpty) {
    ReadBuffer b(1 << 16);
    b.append("GET / HTTP/1.1\r\n");
    b.release();
    EXPECT_EQ(b.view(), "GET / HTTP/1.1\r\n");  // kept: bytes were buffered
    EXPECT_GT(b.capacity(), 0u);
    b.consume(b.size());
    b.release();
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_TRUE(b.empty());
    b.append("again");
    EXPECT_EQ(b.view(), "again");
}

TEST(ReadBuffer, ConsumingMoreThanBufferedEmptiesIt) {
    ReadBuffer b(1024);
    b.append("abc");
    b.consume(10);
    EXPECT_TRUE(b.empty());
    b.append("d");
    EXPECT_EQ(b.view(), "d");
}

}  // namespace
}  // namespace corvane::engine
