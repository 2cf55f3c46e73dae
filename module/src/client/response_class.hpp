#pragma once
// ClientResponse: the status, headers and body of a completed exchange, held as the
// exchange returned them, with a few reading aids. Made only by HttpClient.

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/response.hpp"
#include "py/types.hpp"

namespace corvane::native::client {

using PyClientResponse = corvane::client::ClientResponse;

extern py::Class<PyClientResponse> kClientResponse;

// Where UTF-8 `bytes` first goes wrong: the count of valid leading bytes and the
// length of the bad sequence (1 to 3), or no length when the bytes end inside a
// sequence. nullopt when `bytes` is valid throughout.
struct Utf8Fault {
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;

}  // namespace corvane::native::client
