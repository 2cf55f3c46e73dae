/*
 * Breaks a decoded path into names and vets them one by one. Slash runs are collapsed, the text is
 * cut at the slashes, and each piece passes through validate_one() until one is refused. Decoding
 * must come first, so that an encoded slash counts as a separator here.
 */
#include "path/components.hpp"

#include "path/decode.hpp"
#include "path/platform.hpp"

namespace corvane::path::components {

// For example, "//a///b/" becomes "a/b/".
std::string normalize_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = true;  // treats leading slashes as one run that is dropped
    for (const char c : text) {
        if (c == '/') {
            if (!in_run) out.push_back('/');
            in_run = true;
        } else {
            out.push_back(c);
            in_run = false;
        }
    }
    return out;
}

std::vector<std::string> split_components(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The "<=" allows a last round at the very end of the text, where the piece is empty and
    // skipped; start then passes size() and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Needs a non-empty name, because front() is undefined on an empty one. The order decides the
// reason given: ".." is reported as traversal before the dotfile test can see it.
Result<void, PathRejection> validate_one(std::string_view c, const PathPolicy& policy) {
    if (c.find('\0') != std::string_view::npos) return err(PathRejection::NulByte);
    if (c == "..") return err(PathRejection::TraversalDenied);
    if (c == ".") return err(PathRejection::CurrentComponent);
    if (policy.reject_backslash && c.find('\\') != std::string_view::npos) {
        return err(PathRejection::SeparatorAmbiguity);
    }
    if (!policy.allow_dotfiles && c.front() == '.') return err(PathRejection::DotfileDenied);
    // A layer below may decode once more; a name that would then climb is refused.
    if (c.find('%') != std::string_view::npos) {
        // "%2e%2e" decodes to ".." and is refused. A name that does not decode, such as "100%", is
        // no error here and goes on to the remaining tests.
        if (auto again = decode::percent_decode(c)) {
            if (*again == "..") return err(PathRejection::TraversalDenied);
            if (*again == ".") return err(PathRejection::CurrentComponent);
        }
    }
    // Comes before the general colon test so that "C:" or "c:x" gets its own reason; "ab:c" falls
    // through to the next one.
    if (c.size() >= 2 && is_ascii_letter(c[0]) && c[1] == ':') {
        return err(PathRejection::WindowsPrefixDenied);
    }
    if (c.find(':') != std::string_view::npos) return err(PathRejection::WindowsAlternateStreamDenied);
    if (platform::is_windows_reserved_name(c)) return err(PathRejection::WindowsReservedNameDenied);
    return {};
}

}  // namespace

Result<void, PathRejection> validate_components(const std::vector<std::string>& components,
                                                const PathPolicy& policy) {
    for (const auto& c : components) {
        // split_components never yields an empty piece; refuse one handed in anyway.
        if (c.empty()) return err(PathRejection::EmptyPath);
        if (auto r = validate_one(c, policy); !r) return r;
    }
    return {};
}

}  // namespace corvane::path::components
