#pragma once
// The descriptor layer under the served root: every lookup is one component relative
// to an already open directory, so no path longer than one name reaches the kernel
// on the walk, and a symbolic link is refused wherever it appears.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/fs.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

// GNU modes predefine `unix` as a macro; the namespace below needs the name.
#ifdef unix
#undef unix
#endif

namespace corvane::fs::unix {

// Sole owner of a directory stream; closes it (and its descriptor) when dropped.
class UniqueDir {
public:
    UniqueDir() noexcept = default;
    explicit UniqueDir(DIR* dir) noexcept : dir_(dir) {}
    UniqueDir(UniqueDir&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
    UniqueDir& operator=(UniqueDir&& o) noexcept {
        if (this != &o) reset(std::exchange(o.dir_, nullptr));
        return *this;
    }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir() { reset(); }

    DIR* get() const noexcept { return dir_; }
    bool valid() const noexcept { return dir_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    // The stream's own descriptor, for *at() calls on its entries.
    int fd() const noexcept;
    void reset(DIR* dir = nullptr) noexcept;

    // A stream over a fresh open of the directory behind `dir_fd`. `dup` would share
    // the caller's read position, so the directory is opened again through ".".
    static Result<UniqueDir, IoError> open_fresh(int dir_fd);

private:
    DIR* dir_ = nullptr;
};

// True when `name` holds a NUL byte: the kernel would see only the part before it.
bool has_nul(std::string_view name) noexcept;

// Thin wrappers; a failure is the errno value. Names holding a NUL fail with EINVAL.
Result<struct stat, int> stat_at(int dir_fd, const std::string& name, bool follow_links);
Result<struct stat, int> stat_fd(int fd);
Result<UniqueFd, int> open_at(int dir_fd, const std::string& name, int flags);
// A new, independent read handle of the directory behind `dir_fd` (also an O_PATH one).
Result<UniqueFd, int> reopen_directory(int dir_fd);
// Clears O_NONBLOCK, which guards the open of a final component.
Result<void, int> clear_nonblock(int fd);
// The same for a descriptor opened with `open_flags` (and not changed since): one
// system call instead of two.
Result<void, int> clear_nonblock(int fd, int open_flags);
// The kernel's path of what `fd` refers to (/proc/self/fd/N).
Result<std::string, int> descriptor_path(int fd);

// Whether canonical path `path` equals `root` or lies beneath it, compared whole
// component by whole component (a sibling "www2" of "www" is outside).
bool is_within(std::string_view path, std::string_view root) noexcept;

// `root_path` with each segment appended as one further component.
std::filesystem::path construct_path(const std::filesystem::path& root_path,
                                     const std::vector<std::string>& segments);

// The descriptor walk from the pinned root. Never fails: problems are outcomes.
ResolvedResource resolve_fd_relative(int root_dir, const std::filesystem::path& root_path,
                                     const std::vector<std::string>& segments,
                                     const StaticPolicy& policy);

// The same walk for serving many requests: descriptors the walk opened before on this
// thread are used again once the status query by name shows the same object (same
// device and inode, for a file the same mode, owner and ctime too): the directories on
// the way, and the file, which then comes back shared (ResolvedFile::shared_file, to be
// read at explicit offsets only). The walk starts from a handle of the root of this
// thread's own, used while it is the very directory `root` pinned. A few such
// descriptors are kept per thread, and closed after some seconds.
ResolvedResource resolve_for_serving(const PinnedRoot& root,
                                     const std::vector<std::string>& segments,
                                     const StaticPolicy& policy);

// One child name inside the directory behind `dir_fd`; that handle is only borrowed.
ResolvedResource resolve_child_fd(int dir_fd, const std::vector<std::string>& segments,
                                  std::string_view name, const StaticPolicy& policy);

// Lists the directory behind `dir_fd` on the descriptor route: links and (with
// dotfiles off) dot names left out, at most `limit` entries, sorted by name bytes.
Result<Listing, IoError> list_directory_fd(int dir_fd, const StaticPolicy& policy,
                                           std::uint64_t limit);

// Lists the directory behind `dir_fd` for the link-following route: links are
// listed (as non-directories). At most `limit` entries, sorted by name bytes.
Result<Listing, IoError> list_directory_links_fd(int dir_fd, bool allow_dotfiles,
                                                 std::uint64_t limit);

// Replaces each ill-formed UTF-8 sequence by U+FFFD (one per maximal bad subpart).
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace corvane::fs::unix
