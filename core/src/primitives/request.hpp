#pragma once
// What a service receives for one request: the head, the body as the body policy
// delivers it, and the facts of the connection. Owned by the call it is handed to.

#include "primitives/connection_info.hpp"
#include "primitives/request_body.hpp"
#include "primitives/request_head.hpp"

namespace corvane::primitives {

struct Request {
    RequestHead head;
    RequestBody body;
    ConnectionInfo connection;
};

}  // namespace corvane::primitives
