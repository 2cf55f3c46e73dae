#pragma once
// Turning a decoded path into checked relative components.

#include <string>
#include <string_view>
#include <vector>

#include "path/policy.hpp"
#include "path/rejected.hpp"
#include "util/result.hpp"

namespace corvane::path::components {

// "/" becomes empty; leading slashes are dropped, inner runs of "/" become one,
// a trailing run becomes one trailing "/". Slashes only become empty.
std::string normalize_path(std::string_view text);

// The non-empty pieces between slashes, in order.
std::vector<std::string> split_components(std::string_view text);

// Tests each component in order; the first failing test of the first failing
// component is the result.
Result<void, PathRejection> validate_components(const std::vector<std::string>& components,
                                                const PathPolicy& policy);

}  // namespace corvane::path::components
