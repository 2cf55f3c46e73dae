#pragma once
// HttpClient: sends one HTTP/1.1 request per call and returns a ClientResponse, or
// raises CorvaneError with the client error's text. Holds only its configuration.

#include "client/http_client.hpp"
#include "py/types.hpp"

namespace corvane::native::client {

struct PyHttpClient {
    corvane::client::HttpClient client;
};

extern py::Class<PyHttpClient> kHttpClient;

}  // namespace corvane::native::client
