#pragma once
// The origin-form check of a raw request target.

#include <string_view>

#include "path/rejected.hpp"
#include "util/result.hpp"

namespace corvane::path::request_target {

// The path part of `raw` (everything before the first "?"), as a slice of `raw`.
// Refuses an empty target, one not starting with "/", and any "://" or "@" in the
// whole target, query included. "#" has no special meaning here.
Result<std::string_view, PathRejection> parse_origin_form(std::string_view raw) noexcept;

}  // namespace corvane::path::request_target
