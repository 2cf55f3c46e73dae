#include "engine/date_cache.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>

#include "util/http_date.hpp"

namespace {

namespace hd = corvane::util::http_date;
using corvane::engine::cached_http_date;

// The text of the current second, as the one formatter writes it; the clock may tick
// between the reads, so either neighbouring second is right.
void expect_current(const std::string& got) {
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(got == hd::format(after) || got == hd::format(after - 1)) << got;
    EXPECT_EQ(got.size(), 29u);
}

TEST(DateCache, IsTheCurrentSecondInImfFixdate) {
    expect_current(std::string(cached_http_date()));
    // Every call on a thread reads one buffer: nothing is allocated per response.
    EXPECT_EQ(cached_http_date().data(), cached_http_date().data());
}

TEST(DateCache, EachThreadHasItsOwn) {
    const char* main_text = cached_http_date().data();
    const char* other_text = nullptr;
    std::string other;
    std::thread t([&] {
        other_text = cached_http_date().data();
        other = std::string(cached_http_date());
    });
    t.join();
    EXPECT_NE(main_text, other_text);
    expect_current(other);
}

}  // namespace
