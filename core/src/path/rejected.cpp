#include "path/rejected.hpp"

namespace corvane::path {

namespace {

struct Entry {
    std::string_view code;
    std::string_view message;
};

// Indexed by the enumeration's value.
constexpr Entry kEntries[kPathRejectionCount] = {
    {"empty_path", "empty path"},
    {"path_too_long", "path too long"},
    {"unsupported_uri_form", "unsupported URI form"},
    {"malformed_percent_encoding", "malformed percent encoding"},
    {"invalid_utf8", "invalid UTF-8"},
    {"nul_byte", "NUL byte in path"},
    {"absolute_path", "absolute path"},
    {"traversal_denied", "parent component (..)"},
    {"current_component", "current component (.)"},
    {"separator_ambiguity", "separator ambiguity"},
    {"dotfile_denied", "dotfile denied"},
    {"windows_prefix_denied", "Windows prefix denied"},
    {"windows_reserved_name_denied", "Windows reserved name denied"},
    {"windows_alternate_stream_denied", "Windows alternate stream denied"},
    {"symlink_denied", "symlink denied by policy"},
    {"root_escape_denied", "canonical path escapes root"},
};

const Entry& entry(PathRejection r) noexcept {
    const auto i = static_cast<std::size_t>(r);
    // An out-of-range value can only come from a bad cast; show it as the
    // generic refusal rather than read past the table.
    return kEntries[i < kPathRejectionCount ? i : static_cast<std::size_t>(PathRejection::AbsolutePath)];
}

}  // namespace

std::string_view message(PathRejection r) noexcept { return entry(r).message; }

std::string_view code(PathRejection r) noexcept { return entry(r).code; }

}  // namespace corvane::path
