/*
 * Turns a request path into a file, a directory, a denial or "not found" under one pinned root,
 * and for a file goes on to a response plan and body. The lookups are done by fs, and renumber
 * converts their outcomes so that callers meet one set of types and reasons. resolve_uri parses
 * raw text first while resolve takes a path already confined; both meet in resolve_components.
 * resolve_and_plan builds on resolve and turns every outcome but a file into an error.
 */
#include "primitives/secure_root.hpp"

#include "fs/unix.hpp"
#include "mime.hpp"

namespace corvane::primitives::secure_root {

namespace {

// Moves a resolution's outcome into the twin types, renumbering its denial.
ResolvedResource renumber(fs::ResolvedResource&& r) {
    if (auto* f = std::get_if<fs::ResolvedFile>(&r)) return ResolvedFile{std::move(*f)};
    if (auto* d = std::get_if<fs::ResolvedDirectory>(&r)) return ResolvedDirectory{std::move(*d)};
    if (auto* denied = std::get_if<fs::Denied>(&r))
        return Denied{DenialReason::from_resolution(denied->reason)};
    // The branches above must cover every other alternative, since get throws on a mismatch.
    return std::get<fs::NotFound>(std::move(r));
}

ResolvedResource resolve_components(const SecureRoot& root,
                                    const std::vector<std::string>& components) {
    const auto& policy = root.policy();
    const auto& pinned = root.root();
    // The link-following route gets just the dotfile setting from the policy; the other works
    // relative to the pinned root directory and gets the whole policy.
    if (policy.follow_symlinks)
        return renumber(fs::RootGuard(pinned).resolve_fallback(components, policy.allow_dotfiles));
    return renumber(
        fs::unix::resolve_fd_relative(pinned.root_dir(), pinned.root_path(), components, policy));
}

}  // namespace

std::string_view DenialReason::message() const noexcept {
    switch (kind()) {
        case Kind::Symlink: return "symlink denied";
        case Kind::Dotfile: return "dotfile denied";
        case Kind::RootEscape: return "root escape denied";
        case Kind::Path: break;
    }
    // Reached for Kind::Path, where value_ is a PathRejection number: 7 reads "parent component
    // (..)".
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
    // The descriptor moves out and leaves this object without it, hence the && qualifier.
    return {std::move(file), metadata};
}

std::string_view ResolvedFile::content_type() const noexcept {
    return mime::mime_for_path(fs::join_segments(segments));
}

Result<body::BodySource, body::BodySourceError> ResolvedFile::into_body(
    const response::StaticResponsePlan& plan) && {
    // The cast selects the base class's into_body; without it this method would call itself
    // forever.
    return static_cast<fs::ResolvedFile&&>(std::move(*this)).into_body(plan);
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
    return resolve_components(*this, path.components());
}

Result<ResolvedResource, path::PathRejection> SecureRoot::resolve_uri(std::string_view raw) const {
    // The dotfile setting comes from the root's policy so that parsing and resolution agree;
    // backslashes are refused whatever that policy says.
    auto confined = path::ConfinedPath::parse(
        raw, path::PathPolicy{.allow_dotfiles = policy_.allow_dotfiles, .reject_backslash = true});
    // A path that fails to parse is the Result's error, while a denial met during resolution comes
    // back as a successful Result holding Denied.
    if (!confined) return err(confined.error());
    return resolve_components(*this, confined->components());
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
    // Planning reads the metadata and content type, so it must come before into_body, which
    // consumes the file.
    auto plan = planner::plan_file_response(is_head, file.metadata, file.content_type(),
                                            if_none_match, if_modified_since, range, if_range);
    auto body = std::move(file).into_body(plan);
    if (!body) return err(ResolveAndPlanError::body(body.error()));
    return PlannedFile{std::move(plan), std::move(*body)};
}

}  // namespace corvane::primitives::secure_root
