#include "path/platform.hpp"

namespace corvane::path::platform {

namespace {

char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool stem_is(std::string_view stem, std::string_view upper) noexcept {
    if (stem.size() != upper.size()) return false;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        if (ascii_upper(stem[i]) != upper[i]) return false;
    }
    return true;
}

}  // namespace

bool is_windows_reserved_name(std::string_view component) noexcept {
    const std::string_view stem = component.substr(0, component.find('.'));
    if (stem.size() == 3) {
        return stem_is(stem, "CON") || stem_is(stem, "PRN") || stem_is(stem, "AUX") ||
               stem_is(stem, "NUL");
    }
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        const std::string_view head = stem.substr(0, 3);
        return stem_is(head, "COM") || stem_is(head, "LPT");
    }
    return false;
}

}  // namespace corvane::path::platform
