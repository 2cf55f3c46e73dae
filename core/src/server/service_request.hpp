#pragma once
// What a service receives for one request: the head, the body as the body policy
// delivers it, and the facts of the connection. Owned by the call it is handed to.

#include "http/connection_info.hpp"
#include "server/service_request_body.hpp"
#include "http/request_head.hpp"

namespace corvane::server {

struct Request {
    http::RequestHead head;
    RequestBody body;
    http::ConnectionInfo connection;
};

}  // namespace corvane::server
