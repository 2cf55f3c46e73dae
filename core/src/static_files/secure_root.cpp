/*
 * Joins path parsing, guarded file-system resolution, response planning and body opening into one
 * route that reports failures as values. Confined paths and child names both go to fs::RootGuard,
 * and both outcomes pass through renumber, so a denial made by resolution stays apart from a
 * refusal by the parser. Copies of a SecureRoot share one pinned root, and its policy governs
 * parsing as well as resolving. resolve_and_plan must read metadata and content type from the file
 * before moving it into the body.
 */
#include "static_files/secure_root.hpp"

#include "static_files/file_body.hpp"

namespace corvane::static_files::secure_root {

namespace {

// Moves a resolution's outcome into the twin types, renumbering its denial.
ResolvedResource renumber(fs::ResolvedResource&& r) {
    // Each alternative is moved, so the open handle changes owner instead of closing with `r`.
    // With file, directory and denial ruled out, only NotFound is left, and it is the same type in
    // both variants, so it needs no conversion.
    if (auto* f = std::get_if<fs::ResolvedFile>(&r)) return ResolvedFile{std::move(*f)};
    if (auto* d = std::get_if<fs::ResolvedDirectory>(&r)) return ResolvedDirectory{std::move(*d)};
    if (auto* denied = std::get_if<fs::Denied>(&r))
        return Denied{DenialReason::from_resolution(denied->reason)};
    return std::get<fs::NotFound>(std::move(r));
}

ResolvedResource resolve_confined(const SecureRoot& root, const path::ConfinedPath& path) {
    return renumber(fs::RootGuard(root.root()).resolve(path, root.policy()));
}

}  // namespace

std::string_view DenialReason::message() const noexcept {
    switch (kind()) {
        case Kind::Symlink: return "symlink denied";
        case Kind::Dotfile: return "dotfile denied";
        case Kind::RootEscape: return "root escape denied";
        case Kind::Path: break;
    }
    // Only Path reasons get here, since 16 to 18 have returned above. The cast restores the number
    // that from_resolution stored; a 17 answers "dotfile denied" and is never looked up as a
    // PathRejection.
    return path::message(static_cast<path::PathRejection>(value_));
}

std::string_view DenialReason::code() const noexcept {
    switch (kind()) {
        case Kind::Symlink: return "symlink_denied";
        case Kind::Dotfile: return "dotfile_denied";
        case Kind::RootEscape: return "root_escape_denied";
        case Kind::Path: break;
    }
    return path::code(static_cast<path::PathRejection>(value_));
}

std::pair<UniqueFd, struct stat> ResolvedFile::into_parts() && {
    return {std::move(file), metadata};
}

std::string_view ResolvedFile::content_type() const noexcept {
    return content_type_of(segments);
}

Result<body::BodySource, body::BodySourceError> ResolvedFile::into_body(
    const static_files::response::StaticResponsePlan& plan) && {
    // The cast hands over the fs base part. ResolvedFile adds no fields of its own, so nothing is
    // left behind.
    return file_into_body(static_cast<fs::ResolvedFile&&>(std::move(*this)), plan);
}

ResolvedResource ResolvedDirectory::resolve_child(std::string_view name,
                                                  const SecureRoot& root) const {
    return renumber(fs::RootGuard(root.root()).resolve_child(*this, name, root.policy()));
}

Result<fs::Listing, IoError> ResolvedDirectory::list(const SecureRoot& root,
                                                     std::uint64_t limit) const {
    return fs::RootGuard(root.root()).list_directory(*this, root.policy(), limit);
}

Result<SecureRoot, IoError> SecureRoot::create(const std::filesystem::path& path,
                                               fs::StaticPolicy policy) {
    auto pinned = fs::PinnedRoot::create(path);
    if (!pinned) return err(std::move(pinned).error());
    return SecureRoot(std::make_shared<const fs::PinnedRoot>(std::move(*pinned)), policy);
}

ResolvedResource SecureRoot::resolve(const path::ConfinedPath& path) const {
    return resolve_confined(*this, path);
}

Result<ResolvedResource, path::PathRejection> SecureRoot::resolve_uri(std::string_view raw) const {
    // The dot-name rule is read from the same policy_ that resolution applies below, so the two
    // steps cannot follow different settings.
    auto confined = path::ConfinedPath::parse(
        raw, path::PathPolicy{.allow_dotfiles = policy_.allow_dotfiles, .reject_backslash = true});
    if (!confined) return err(confined.error());
    return resolve_confined(*this, *confined);
}

Result<PlannedFile, ResolveAndPlanError> resolve_and_plan(
    const SecureRoot& root, const path::ConfinedPath& path, bool is_head,
    std::optional<std::string_view> if_none_match,
    std::optional<std::string_view> if_modified_since, std::optional<std::string_view> range,
    std::optional<std::string_view> if_range) {
    auto resolved = root.resolve(path);
    if (std::holds_alternative<NotFound>(resolved)) return err(ResolveAndPlanError::not_found());
    if (std::holds_alternative<ResolvedDirectory>(resolved))
        return err(ResolveAndPlanError::is_directory());  // the handle closes with `resolved`
    if (auto* denied = std::get_if<Denied>(&resolved))
        return err(ResolveAndPlanError::denied(denied->reason));

    auto& file = std::get<ResolvedFile>(resolved);
    // The plan comes first because into_body needs it, and because the move takes away the
    // metadata and segments that planning reads.
    auto plan = planner::plan_file_response(is_head, file.metadata, file.content_type(),
                                            if_none_match, if_modified_since, range, if_range);
    auto body = std::move(file).into_body(plan);
    if (!body) return err(ResolveAndPlanError::body(body.error()));
    return PlannedFile{std::move(plan), std::move(*body)};
}

}  // namespace corvane::static_files::secure_root
