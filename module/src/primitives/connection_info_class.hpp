#pragma once
// ConnectionInfo: the facts of a connection, as plain texts, for describing a
// request outside a running server.

#include <optional>
#include <string>

#include "py/types.hpp"

namespace corvane::native {

struct PyConnectionInfo {
    std::string local_addr;
    std::string remote_addr;
    std::string scheme;  // "http" or "https"
    std::optional<std::string> tls_protocol_version;
    std::optional<std::string> tls_server_name;
};

extern py::Class<PyConnectionInfo> kConnectionInfo;

}  // namespace corvane::native
