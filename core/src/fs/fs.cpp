/*
 * Opens a directory once as the served root and turns confined request paths beneath it into open
 * files, open directories, NotFound or Denied. PinnedRoot::create comes first; a RootGuard then
 * borrows the pinned descriptor and canonical path for its lookups. Without follow_symlinks the
 * guard passes the work to the descriptor walk in unix::. With it, resolve_fallback opens the
 * joined path from the root, asks the kernel where the object lies, and reopens that same object
 * for reading. A resolved directory keeps its segments and descriptor, from which child lookups
 * and listings continue.
 */
#include "fs/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "fs/unix.hpp"

namespace corvane::fs {

namespace {

// realpath() with a null buffer returns malloc'd memory, which must go back through free() and not
// delete.
struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

// Reopens the regular file behind an O_PATH descriptor for reading. The magic link
// names that very file, not a path that could have been swapped since.
constexpr int kReopenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// An O_PATH descriptor cannot be read, so descriptor 7 is opened again as "/proc/self/fd/7". This
// needs /proc to be mounted.
Result<UniqueFd, int> reopen_file_for_reading(int path_fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(path_fd);
    return unix::open_at(AT_FDCWD, link, kReopenFlags);
}

// Inode numbers are unique only within one file system, so the device has to match too.
bool same_object(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// after(ENOENT) equals a plain NotFound{}, while after(EMFILE) keeps the errno, so a caller can
// tell exhaustion from absence.
NotFound NotFound::after(int errno_value) noexcept {
    switch (errno_value) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EIO: return NotFound{errno_value};
        default: return NotFound{};
    }
}

Result<PinnedRoot, IoError> PinnedRoot::create(const std::filesystem::path& path) {
    const std::string& native = path.native();
    // c_str() would end at the NUL, and a shorter path than the one given would be pinned.
    if (unix::has_nul(native))
        return err(IoError::custom(IoErrorKind::InvalidInput, "path contains a NUL byte"));
    // The stored root must be free of links, because resolve_fallback compares it with the
    // canonical paths of opened objects.
    std::unique_ptr<char, FreeDeleter> canonical(::realpath(native.c_str(), nullptr));
    if (!canonical) return err(IoError::last_os_error());

    struct stat st {};
    if (::stat(canonical.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return err(IoError::custom(io_error_kind_from_errno(ENOTDIR),
                                   "root path is not a directory"));
    // O_DIRECTORY: whatever may have replaced the directory since, only a directory
    // is ever pinned (and a FIFO there could not block the open).
    int fd;
    do {
        fd = ::open(canonical.get(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(IoError::last_os_error());
    UniqueFd dir(fd);
    // Device and inode come from the open descriptor, so they describe the pinned directory even
    // if the path was replaced after the stat() above.
    auto pinned = unix::stat_fd(dir.get());
    if (!pinned) return err(IoError::from_errno(pinned.error()));
    return PinnedRoot(std::filesystem::path(canonical.get()), std::move(dir), pinned->st_dev,
                      pinned->st_ino);
}

ResolvedResource RootGuard::resolve(const path::ConfinedPath& path,
                                    const StaticPolicy& policy) const {
    if (policy.follow_symlinks) return resolve_fallback(path.components(), policy.allow_dotfiles);
    return unix::resolve_fd_relative(root_.root_dir(), root_.root_path(), path.components(),
                                     policy);
}

ResolvedResource RootGuard::resolve_for_serving(const path::ConfinedPath& path,
                                                const StaticPolicy& policy) const {
    if (policy.follow_symlinks) return resolve_fallback(path.components(), policy.allow_dotfiles);
    return unix::resolve_for_serving(root_, path.components(), policy);
}

ResolvedResource RootGuard::resolve_child(const ResolvedDirectory& dir, std::string_view name,
                                          const StaticPolicy& policy) const {
    if (auto reason = validate_child_component(name)) return Denied{*reason};
    if (!policy.follow_symlinks)
        return unix::resolve_child_fd(dir.dir.get(), dir.segments, name, policy);
    // This route starts again from the root: segments {"a", "b"} with name "c.txt" open
    // "a/b/c.txt", and the containment check is repeated for the child.
    std::vector<std::string> segments = dir.segments;
    segments.emplace_back(name);
    return resolve_fallback(segments, policy.allow_dotfiles);
}

Result<Listing, IoError> RootGuard::list_directory(const ResolvedDirectory& dir,
                                                   const StaticPolicy& policy,
                                                   std::uint64_t limit) const {
    if (!policy.follow_symlinks) return unix::list_directory_fd(dir.dir.get(), policy, limit);
    return build_listing_entries_fallback(dir, policy.allow_dotfiles, limit);
}

ResolvedResource RootGuard::resolve_fallback(const std::vector<std::string>& segments,
                                             bool allow_dotfiles) const {
    // Every dot check comes before the file system is touched.
    if (!allow_dotfiles) {
        // Denying by name alone gives the same answer whether or not the dotfile exists.
        for (const auto& seg : segments)
            if (!seg.empty() && seg.front() == '.') return Denied{path::PathRejection::DotfileDenied};
    }
    std::string relative;
    for (const auto& seg : segments) {
        if (unix::has_nul(seg)) return NotFound{};
        if (!relative.empty()) relative.push_back('/');
        relative += seg;
    }
    // No segments means the root itself; openat() fails with ENOENT on an empty path.
    if (relative.empty()) relative = ".";

    // O_PATH opens nothing for I/O: an object outside the root is looked at, never
    // opened, and a FIFO cannot block here.
    auto where = unix::open_at(root_.root_dir(), relative, O_PATH | O_CLOEXEC);
    if (!where) return NotFound::after(where.error());
    auto canonical = unix::descriptor_path(where->get());
    if (!canonical) return NotFound::after(canonical.error());
    // Links have been followed by now, so this judges where the object really lies, not how the
    // request spelled it.
    if (!unix::is_within(*canonical, root_.root_path().native()))
        return Denied{path::PathRejection::RootEscapeDenied};
    auto st = unix::stat_fd(where->get());
    if (!st) return NotFound::after(st.error());

    if (S_ISREG(st->st_mode)) {
        auto file = reopen_file_for_reading(where->get());
        if (!file) return NotFound::after(file.error());
        // O_NONBLOCK was wanted for the open alone; the descriptor handed out should not keep it.
        if (auto cleared = unix::clear_nonblock(file->get(), kReopenFlags); !cleared)
            return NotFound::after(cleared.error());
        // Metadata is taken from the descriptor that will be read, and must still name the object
        // that passed the root check.
        auto meta = unix::stat_fd(file->get());
        if (!meta) return NotFound::after(meta.error());
        if (!S_ISREG(meta->st_mode) || !same_object(*meta, *st)) return NotFound{};
        return ResolvedFile{segments, *meta, std::move(*file)};
    }
    if (S_ISDIR(st->st_mode)) {
        auto dir = unix::reopen_directory(where->get());
        if (!dir) return NotFound::after(dir.error());
        return ResolvedDirectory{std::filesystem::path(std::move(*canonical)), segments,
                                 std::move(*dir)};
    }
    // FIFOs, sockets and devices end here, without having been opened for I/O.
    return NotFound{};
}

std::optional<path::PathRejection> validate_child_component(std::string_view name) noexcept {
    using path::PathRejection;
    if (name.empty()) return PathRejection::EmptyPath;
    if (name == ".") return PathRejection::CurrentComponent;
    // "." and ".." would pass the separator checks below, yet they name the directory itself or
    // its parent.
    if (name == "..") return PathRejection::TraversalDenied;
    if (name.find('/') != std::string_view::npos) return PathRejection::SeparatorAmbiguity;
    if (unix::has_nul(name)) return PathRejection::NulByte;
    if (name.find('\\') != std::string_view::npos) return PathRejection::SeparatorAmbiguity;
    return std::nullopt;
}

Result<Listing, IoError> build_listing_entries_fallback(const ResolvedDirectory& dir,
                                                        bool allow_dotfiles,
                                                        std::uint64_t limit) {
    return unix::list_directory_links_fd(dir.dir.get(), allow_dotfiles, limit);
}

// An empty list, the root itself, gives an empty string.
std::string join_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& seg : segments) {
        if (!out.empty()) out.push_back('/');
        out += seg;
    }
    return out;
}

Result<void, int> ResolvedFile::own_file() {
    // Nothing is shared, so `file` already stands alone; a repeated call is harmless.
    if (!shared_file) return {};
    const int fd = ::fcntl(shared_file->get(), F_DUPFD_CLOEXEC, 0);
    // On failure shared_file is still set, so descriptor() goes on working.
    if (fd < 0) return err(errno);
    file = UniqueFd(fd);
    // descriptor() prefers shared_file, so the duplicate takes effect only once this is dropped.
    shared_file.reset();
    return {};
}

}  // namespace corvane::fs
