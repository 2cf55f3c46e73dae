#pragma once
// A resolved file as a static answer sees it: its content type and the body the plan
// asks for. Kept here, above fs/, so the file system layer knows nothing of plans.

#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.hpp"
#include "static_files/body.hpp"
#include "static_files/planner.hpp"
#include "util/result.hpp"

namespace corvane::static_files {

// The content type of a resolved object, by its relative path from the root.
std::string_view content_type_of(const std::vector<std::string>& segments);

// Moves the file into the body the plan asks for, or closes it. A shared
// descriptor is duplicated first (AlreadyConsumed when that fails).
Result<body::BodySource, body::BodySourceError> file_into_body(
    fs::ResolvedFile&& file, const response::StaticResponsePlan& plan);

}  // namespace corvane::static_files
