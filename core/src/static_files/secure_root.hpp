#pragma once
// SecureRoot: a shared pinned root together with the static policy it is served
// under, for the Python-facing code. It picks the route the policy asks for, runs
// the resolution of fs, and gives resolution's own denials numbers of their own
// (16 to 18) so they read differently from the parser's refusals.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fs/fs.hpp"
#include "path/confined_path.hpp"
#include "path/rejected.hpp"
#include "static_files/body.hpp"
#include "static_files/planner.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace corvane::static_files::secure_root {

// Why a resolution was refused, one byte: a child-name refusal keeps its
// PathRejection number (0 to 13 except 10); 16 symlink, 17 dotfile, 18 root escape.
class DenialReason {
public:
    enum class Kind : std::uint8_t { Path, Symlink, Dotfile, RootEscape };

    static constexpr std::uint8_t kSymlink = 16;
    static constexpr std::uint8_t kDotfile = 17;
    static constexpr std::uint8_t kRootEscape = 18;

    // The renumbering of a resolution's raw reason: dotfile_denied, symlink_denied
    // and root_escape_denied become Dotfile, Symlink and RootEscape; any other stays
    // a Path reason with its own number.
    static constexpr DenialReason from_resolution(path::PathRejection raw) noexcept {
        switch (raw) {
            case path::PathRejection::DotfileDenied: return DenialReason(kDotfile);
            case path::PathRejection::SymlinkDenied: return DenialReason(kSymlink);
            case path::PathRejection::RootEscapeDenied: return DenialReason(kRootEscape);
            default: return DenialReason(static_cast<std::uint8_t>(raw));
        }
    }
    static constexpr DenialReason symlink() noexcept { return DenialReason(kSymlink); }
    static constexpr DenialReason dotfile() noexcept { return DenialReason(kDotfile); }
    static constexpr DenialReason root_escape() noexcept { return DenialReason(kRootEscape); }

    constexpr std::uint8_t value() const noexcept { return value_; }
    constexpr Kind kind() const noexcept {
        switch (value_) {
            case kSymlink: return Kind::Symlink;
            case kDotfile: return Kind::Dotfile;
            case kRootEscape: return Kind::RootEscape;
            default: return Kind::Path;
        }
    }
    // The carried rejection of a Path reason.
    constexpr std::optional<path::PathRejection> path_rejection() const noexcept {
        if (kind() != Kind::Path) return std::nullopt;
        return static_cast<path::PathRejection>(value_);
    }
    // "symlink denied", "dotfile denied", "root escape denied", or the rejection's text.
    std::string_view message() const noexcept;
    // "symlink_denied", "dotfile_denied", "root_escape_denied", or the rejection's code.
    std::string_view code() const noexcept;

    friend constexpr bool operator==(DenialReason, DenialReason) = default;

private:
    constexpr explicit DenialReason(std::uint8_t value) noexcept : value_(value) {}
    std::uint8_t value_;
};

class SecureRoot;

// Not found, with the cause of a lookup that failed for want of resources or by an
// I/O fault (see fs::NotFound).
using NotFound = fs::NotFound;
struct Denied {
    DenialReason reason;
    friend bool operator==(Denied, Denied) = default;
};

// A regular file resolved under a secure root: the fs file, field for field (it owns
// the open handle), with the operations the Python layer needs.
struct ResolvedFile : fs::ResolvedFile {
    // The open file and its metadata; the segments are dropped.
    std::pair<UniqueFd, struct stat> into_parts() &&;
    // The content type for the segments joined with "/".
    std::string_view content_type() const noexcept;
    // As fs::ResolvedFile::into_body: the file moves into the body or is closed.
    Result<body::BodySource, body::BodySourceError> into_body(
        const static_files::response::StaticResponsePlan& plan) &&;
};

struct ResolvedDirectory;
using ResolvedResource = std::variant<ResolvedFile, ResolvedDirectory, NotFound, Denied>;

// A directory resolved under a secure root; owns its open handle. Its operations take
// the root they apply under, so the caller decides which root and policy hold.
struct ResolvedDirectory : fs::ResolvedDirectory {
    // Child-name check, then the lookup inside this directory (or, following links,
    // a fresh resolution of the segments plus the name from the root).
    ResolvedResource resolve_child(std::string_view name, const SecureRoot& root) const;
    // The entries sorted by name bytes; reading stops after `limit` of them.
    Result<fs::Listing, IoError> list(const SecureRoot& root, std::uint64_t limit) const;
};

class ResolveAndPlanError {
public:
    enum class Kind : std::uint8_t { NotFound = 0, IsDirectory = 1, Denied = 2, Body = 3 };

    static ResolveAndPlanError not_found() noexcept { return ResolveAndPlanError(Kind::NotFound); }
    static ResolveAndPlanError is_directory() noexcept {
        return ResolveAndPlanError(Kind::IsDirectory);
    }
    static ResolveAndPlanError denied(DenialReason reason) noexcept {
        ResolveAndPlanError e(Kind::Denied);
        e.reason_ = reason;
        return e;
    }
    static ResolveAndPlanError body(body::BodySourceError error) noexcept {
        ResolveAndPlanError e(Kind::Body);
        e.body_ = error;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // Set for Denied and Body respectively.
    std::optional<DenialReason> denial() const noexcept { return reason_; }
    std::optional<body::BodySourceError> body_error() const noexcept { return body_; }

    friend bool operator==(const ResolveAndPlanError&, const ResolveAndPlanError&) = default;

private:
    explicit ResolveAndPlanError(Kind kind) noexcept : kind_(kind) {}
    Kind kind_;
    std::optional<DenialReason> reason_;
    std::optional<body::BodySourceError> body_;
};

// A planned static answer and the body that goes with it.
struct PlannedFile {
    static_files::response::StaticResponsePlan plan;
    body::BodySource body;
};

class SecureRoot {
public:
    // Pins the root (canonicalise, require a directory, open). The I/O error of
    // pinning comes back unchanged. Takes a path or a text alike.
    static Result<SecureRoot, IoError> create(const std::filesystem::path& path,
                                              fs::StaticPolicy policy);

    const fs::PinnedRoot& root() const noexcept { return *root_; }
    const std::shared_ptr<const fs::PinnedRoot>& shared_root() const noexcept { return root_; }
    const fs::StaticPolicy& policy() const noexcept { return policy_; }

    ResolvedResource resolve(const path::ConfinedPath& path) const;
    // Parses `raw` (dot names as the policy says, backslashes refused); a refusal of
    // the parser is the error, not a denial.
    Result<ResolvedResource, path::PathRejection> resolve_uri(std::string_view raw) const;

private:
    SecureRoot(std::shared_ptr<const fs::PinnedRoot> root, fs::StaticPolicy policy)
        : root_(std::move(root)), policy_(policy) {}

    std::shared_ptr<const fs::PinnedRoot> root_;
    fs::StaticPolicy policy_;
};

// Resolves `path`, plans the answer from the file's metadata and the request's
// validator and range headers, and opens the body. The file is closed on failure.
Result<PlannedFile, ResolveAndPlanError> resolve_and_plan(
    const SecureRoot& root, const path::ConfinedPath& path, bool is_head,
    std::optional<std::string_view> if_none_match,
    std::optional<std::string_view> if_modified_since, std::optional<std::string_view> range,
    std::optional<std::string_view> if_range);

}  // namespace corvane::static_files::secure_root
