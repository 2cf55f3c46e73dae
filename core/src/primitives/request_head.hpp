#pragma once
// The head of a received request in the protocol vocabulary: what a service sees of
// the request line and the header fields.

#include "primitives/header_block.hpp"
#include "primitives/method.hpp"
#include "primitives/request_target.hpp"
#include "primitives/version.hpp"

namespace corvane::primitives {

struct RequestHead {
    Method method;
    RequestTarget target;
    HeaderBlock headers;
    HttpVersion version = HttpVersion::Http11;

    bool is_head() const noexcept { return method.as_str() == "HEAD"; }

    friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

}  // namespace corvane::primitives
