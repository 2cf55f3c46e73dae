/*
 * Runs a raw target through size limit, origin-form check, decoding, splitting and name checks,
 * and returns the first failure as it is. Decoding happens before splitting, so "/a%2Fb" gives two
 * names. An object is built only after all steps succeed.
 */
#include "path/confined_path.hpp"

#include "path/components.hpp"
#include "path/decode.hpp"
#include "path/request_target.hpp"

namespace corvane::path {

Result<ConfinedPath, PathRejection> ConfinedPath::parse(std::string_view raw, const PathPolicy& policy) {
    if (raw.size() > kMaxTargetBytes) return err(PathRejection::PathTooLong);

    auto path_part = request_target::parse_origin_form(raw);
    if (!path_part) return err(path_part.error());

    auto decoded = decode::percent_decode(*path_part);
    if (!decoded) return err(decoded.error());

    auto parts = components::split_components(components::normalize_path(*decoded));
    if (auto checked = components::validate_components(parts, policy); !checked) {
        return err(checked.error());
    }
    return ConfinedPath(std::move(decoded).value(), std::move(parts), policy);
}

}  // namespace corvane::path
