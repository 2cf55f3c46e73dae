// The head handed to the callback: target forms and the header map's lookups.

#include <gtest/gtest.h>

#include "engine/request_head.hpp"

namespace corvane::engine {
namespace {

// One row of the target table: the request target as it goes into reset(), then what
// path_and_query() and authority() must give back for it.
struct TargetCase {
    std::string target;
    std::string path_and_query;
    std::string authority;
};

class TargetForms : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetForms, PathAndQueryAndAuthority) {
    const auto& c = GetParam();
    RequestHead head;
    head.reset("GET", c.target, HttpVersion::Http11);
    EXPECT_EQ(head.target(), c.target);
    EXPECT_EQ(head.path_and_query(), c.path_and_query);
    EXPECT_EQ(head.authority(), c.authority);
    RequestHead copy = head;  // views stay valid in a copy
    // Overwriting the original gives the copy checks their force: a copy whose views still pointed
    // at head's storage could now read "/other" or "PUT".
    head.reset("PUT", "/other", HttpVersion::Http10);
    EXPECT_EQ(copy.path_and_query(), c.path_and_query);
    EXPECT_EQ(copy.method(), "GET");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetForms,
    ::testing::Values(TargetCase{"/a/b?c=d", "/a/b?c=d", ""},
                      TargetCase{"http://h.example:81/a?b", "/a?b", "h.example:81"},
                      TargetCase{"HTTP://h", "/", "h"},
                      TargetCase{"http://h?q", "/?q", "h"},
                      TargetCase{"h.example:443", "/", "h.example:443"},
                      TargetCase{"*", "*", ""}));

TEST(HeaderMap, LookupsAndGroupedIterationOrder) {
    HeaderMap m;
    m.append("Accept", "a");
    m.append("X-Tag", "1");
    m.append("accept", "b");
    m.append("Host", "h");
    m.append("X-TAG", "2");
    EXPECT_EQ(m.size(), 5u);
    std::vector<std::pair<std::string, std::string>> order;
    // Iteration groups equal names at the place where the name first appeared, and names come out
    // in lower case.
    for (auto f : m) order.emplace_back(f.name, f.value);
    std::vector<std::pair<std::string, std::string>> expected{
        {"accept", "a"}, {"accept", "b"}, {"x-tag", "1"}, {"x-tag", "2"}, {"host", "h"}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(m.first("ACCEPT"), "a");
    EXPECT_EQ(m.all("x-tag"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(m.count("accept"), 2u);
    EXPECT_TRUE(m.contains("host"));
    EXPECT_FALSE(m.contains("missing"));
    EXPECT_FALSE(m.first("missing"));
    m.clear();
    EXPECT_TRUE(m.empty());
    // Lookup by name must forget its entries too, not just the size.
    EXPECT_FALSE(m.contains("host"));
}

}  // namespace
}  // namespace corvane::engine
