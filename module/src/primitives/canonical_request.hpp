#pragma once
// CanonicalRequest: a request line with its headers, as texts; the method and version
// are validated like the server's, the headers only when a HeaderBlock is asked for.

#include <optional>
#include <string>

#include "primitives/header_block_class.hpp"
#include "py/types.hpp"

namespace corvane::native {

struct PyCanonicalRequest {
    std::string method;
    std::string path;
    std::string version;
    HeaderPairs headers;
    std::string scheme;
    std::optional<std::string> query;
    std::optional<std::string> remote_addr;
    std::optional<std::string> local_addr;
};

extern py::Class<PyCanonicalRequest> kCanonicalRequest;

}  // namespace corvane::native
