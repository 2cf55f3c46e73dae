#pragma once
// The served file system: a root directory opened once and pinned, and resolution of
// confined request paths beneath it into open files, open directories, "not found"
// or "denied". Two routes: the descriptor walk that refuses every symbolic link, and
// (with follow_symlinks) a route that follows links but checks the opened object
// itself against the root. Everything here blocks the calling thread.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "path/confined_path.hpp"
#include "path/rejected.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace corvane::fs {

// How static files are served. `directory_listing` is the caller's gate for listing.
struct StaticPolicy {
    bool directory_listing = false;
    bool follow_symlinks = false;
    bool allow_dotfiles = false;
    friend bool operator==(const StaticPolicy&, const StaticPolicy&) = default;
};

// A regular file opened by resolution.
struct ResolvedFile {
    std::vector<std::string> segments;  // relative components from the root
    struct stat metadata {};            // as the kernel reported it
    UniqueFd file;                      // read-only
    // Only from RootGuard::resolve_for_serving: set instead of `file`, a descriptor
    // shared with other answers (so read it at explicit offsets only).
    std::shared_ptr<const UniqueFd> shared_file = nullptr;

    int descriptor() const noexcept { return shared_file ? shared_file->get() : file.get(); }
    // Makes `file` a descriptor of its own: a duplicate of the shared one (which
    // still shares the file offset with it). The errno when that fails.
    Result<void, int> own_file();

};

// A directory opened by resolution.
struct ResolvedDirectory {
    std::filesystem::path path;  // root path plus segments, or canonical; empty for a child
    std::vector<std::string> segments;
    UniqueFd dir;                // read-only
};

// Nothing servable at the path. `cause` keeps the errno when the lookup failed for
// want of resources or by an I/O fault (EMFILE, ENFILE, ENOMEM, EIO) rather than
// because of what is there; a caller that answers "not found" may ignore it.
struct NotFound {
    std::optional<int> cause;

    // The outcome of a lookup that failed with `errno_value`.
    static NotFound after(int errno_value) noexcept;

    friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct Denied {
    path::PathRejection reason;
    friend bool operator==(Denied, Denied) = default;
};

using ResolvedResource = std::variant<ResolvedFile, ResolvedDirectory, NotFound, Denied>;

struct ListingEntry {
    std::string name;
    bool is_dir = false;
    friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};
using Listing = std::vector<ListingEntry>;

// The served root: canonical path and an open handle, fixed at creation. Shared
// read-only (by shared_ptr) by whoever serves from it; never read through itself.
class PinnedRoot {
public:
    // Canonicalises `path`, requires a directory ("root path is not a directory"),
    // opens it. I/O errors come back unchanged.
    static Result<PinnedRoot, IoError> create(const std::filesystem::path& path);

    const std::filesystem::path& root_path() const noexcept { return root_path_; }
    int root_dir() const noexcept { return root_dir_.get(); }
    // The device and inode of the pinned directory.
    dev_t root_dev() const noexcept { return dev_; }
    ino_t root_ino() const noexcept { return ino_; }

private:
    PinnedRoot(std::filesystem::path root_path, UniqueFd root_dir, dev_t dev, ino_t ino)
        : root_path_(std::move(root_path)), root_dir_(std::move(root_dir)), dev_(dev), ino_(ino) {}

    std::filesystem::path root_path_;
    UniqueFd root_dir_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A borrowed view of a pinned root; the policy's follow_symlinks picks the route.
class RootGuard {
public:
    explicit RootGuard(const PinnedRoot& root) noexcept : root_(root) {}

    ResolvedResource resolve(const path::ConfinedPath& path, const StaticPolicy& policy) const;
    // As resolve(), for serving many requests: on the descriptor route the walk may
    // use descriptors it kept from earlier walks on this thread (see
    // unix::resolve_fd_relative), and a file may come back as a shared descriptor
    // (ResolvedFile::shared_file) to be read at explicit offsets only.
    ResolvedResource resolve_for_serving(const path::ConfinedPath& path,
                                         const StaticPolicy& policy) const;
    ResolvedResource resolve_child(const ResolvedDirectory& dir, std::string_view name,
                                   const StaticPolicy& policy) const;
    // At most `limit` entries: reading stops once that many have been kept.
    Result<Listing, IoError> list_directory(const ResolvedDirectory& dir,
                                            const StaticPolicy& policy,
                                            std::uint64_t limit) const;
    // The link-following route: opens relative to the pinned root following links,
    // then accepts the opened object only when the kernel places it inside the root.
    ResolvedResource resolve_fallback(const std::vector<std::string>& segments,
                                      bool allow_dotfiles) const;

private:
    const PinnedRoot& root_;
};

// Refuses a child name that is not one plain name; a leading dot is not judged here.
std::optional<path::PathRejection> validate_child_component(std::string_view name) noexcept;

// The listing of the link-following route, read through the directory's descriptor.
Result<Listing, IoError> build_listing_entries_fallback(const ResolvedDirectory& dir,
                                                        bool allow_dotfiles,
                                                        std::uint64_t limit);

// The relative path of a resolved object ("a/b.txt"), the key of the content type.
std::string join_segments(const std::vector<std::string>& segments);

}  // namespace corvane::fs
