/*
 * Tests a component's stem, ignoring ASCII case, against the device names Windows reserves, with
 * the stem's length choosing the candidates.
 */
#include "path/platform.hpp"

#include "util/ascii.hpp"

namespace corvane::path::platform {

bool is_windows_reserved_name(std::string_view component) noexcept {
    // Without a dot, find gives npos and the stem is everything; "nul.tar.gz" yields "nul" and
    // matches.
    const std::string_view stem = component.substr(0, component.find('.'));
    if (stem.size() == 3) {
        return util::ascii::iequals(stem, "CON") || util::ascii::iequals(stem, "PRN") ||
               util::ascii::iequals(stem, "AUX") || util::ascii::iequals(stem, "NUL");
    }
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        const std::string_view head = stem.substr(0, 3);
        return util::ascii::iequals(head, "COM") || util::ascii::iequals(head, "LPT");
    }
    return false;
}

}  // namespace corvane::path::platform
