/*
 * Reduces a received head and body to a ClientResponse with one entry per lower-cased header name.
 */
#include "client/response.hpp"

#include "util/ascii.hpp"

namespace corvane::client::response {

bool is_kept_header_value(std::string_view value) noexcept {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

ClientResponse build_client_response(
    std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& fields,
    std::vector<std::uint8_t> body) {
    ClientResponse out;
    out.status = status;
    for (const auto& [name, value] : fields) {
        // Skipping happens before the map is touched, so a refused value does not erase an earlier
        // one: "a" followed by a value holding byte 0x80 leaves "a" stored.
        if (!is_kept_header_value(value)) continue;
        std::string lower = name;
        for (char& c : lower) c = util::ascii::to_lower(c);
        out.headers.insert_or_assign(std::move(lower), value);
    }
    out.body = std::move(body);
    return out;
}

}  // namespace corvane::client::response
