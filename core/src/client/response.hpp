#pragma once
// ClientResponse: what the exchange returns. Only the status, the headers (lower-case
// name to the last kept value) and the body are kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::client {

struct ClientResponse {
    std::uint16_t status = 0;
    std::unordered_map<std::string, std::string> headers;  // names in lower case
    std::vector<std::uint8_t> body;
};

namespace response {

// A response header value is kept only when every byte is a tab or lies in 0x20 to
// 0x7E (an empty value qualifies).
bool is_kept_header_value(std::string_view value) noexcept;

// Builds the response from the head's fields in arrival order: each kept value is
// stored under its lower-cased name, replacing an earlier one; values that are not
// kept are skipped as if absent.
ClientResponse build_client_response(
    std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& fields,
    std::vector<std::uint8_t> body);

}  // namespace response

}  // namespace corvane::client
