#pragma once
// The head of a received request in the protocol vocabulary: what a service sees of
// the request line and the header fields.

#include "http/header_block.hpp"
#include "http/method.hpp"
#include "http/request_target.hpp"
#include "http/version.hpp"

namespace corvane::http {

struct RequestHead {
    Method method;
    RequestTarget target;
    HeaderBlock headers;
    HttpVersion version = HttpVersion::Http11;

    bool is_head() const noexcept { return method.as_str() == "HEAD"; }

    friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

}  // namespace corvane::http
