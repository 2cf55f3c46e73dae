#include "static_files/mime.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace corvane::static_files::mime {

namespace {

// The last component of a "/"-separated path; empty and "." components do not count.
std::optional<std::string_view> last_component(std::string_view path) noexcept {
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        const std::string_view piece =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return std::nullopt;
        return piece;
    }
    return std::nullopt;
}

// After the last "."; none when there is no "." or the only one leads the name.
std::optional<std::string_view> extension_of(std::string_view name) noexcept {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// mime_for_path lower-cases into a buffer of this size.
constexpr std::size_t kLongestExtension = 16;
static_assert([] {
    for (const auto& e : MIME_MAP) {
        if (e.extension.size() > kLongestExtension) return false;
    }
    return true;
}());

}  // namespace

std::string_view mime_for_path(std::string_view path) noexcept {
    const auto name = last_component(path);
    if (!name) return kDefaultContentType;
    const auto ext = extension_of(*name);
    if (!ext || !util::utf8::is_valid(*ext)) return kDefaultContentType;
    // No known extension is longer than the buffer, so a longer one is a miss.
    char lower[kLongestExtension];
    if (ext->size() > sizeof lower) return kDefaultContentType;
    for (std::size_t i = 0; i < ext->size(); ++i) {
        lower[i] = util::ascii::to_lower((*ext)[i]);
    }
    return MIME_MAP.get(std::string_view(lower, ext->size())).value_or(kDefaultContentType);
}

}  // namespace corvane::static_files::mime
