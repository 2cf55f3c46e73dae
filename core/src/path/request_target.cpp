#include "path/request_target.hpp"

namespace corvane::path::request_target {

Result<std::string_view, PathRejection> parse_origin_form(std::string_view raw) noexcept {
    if (raw.empty()) return err(PathRejection::EmptyPath);
    if (raw.front() != '/') return err(PathRejection::UnsupportedUriForm);
    // A scheme or userinfo anywhere (also in the query) means this is not a plain
    // path; refuse the whole target rather than guess which part is meant.
    if (raw.find("://") != std::string_view::npos) return err(PathRejection::UnsupportedUriForm);
    if (raw.find('@') != std::string_view::npos) return err(PathRejection::UnsupportedUriForm);
    return raw.substr(0, raw.find('?'));
}

}  // namespace corvane::path::request_target
