#pragma once
// A request the test knows to be valid, built through ClientRequestBuilder; a step the
// builder refuses fails the test that asked for it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/request.hpp"

namespace corvane::client::test {

inline ClientRequest make_request(ClientMethod m, const std::string& url,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::optional<ClientBody> body = std::nullopt) {
    ClientRequestBuilder b(m);
    EXPECT_TRUE(b.url(url));
    for (const auto& [n, v] : headers) EXPECT_TRUE(b.header(n, v));
    if (body) b.body(std::move(*body));
    auto r = std::move(b).build();
    EXPECT_TRUE(r) << r.error().message();
    return std::move(r).value();
}

}  // namespace corvane::client::test
