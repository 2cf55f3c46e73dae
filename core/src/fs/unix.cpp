#include "fs/unix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "util/utf8.hpp"

namespace corvane::fs::unix {

namespace {

bool is_plain_name(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && !has_nul(name);
}

// Descriptors that the walk opened before on this thread, kept for the next request
// of the same name. A kept descriptor is used only after the status query by name,
// which the walk makes anyway, shows that the name still leads to that very object:
// the descriptor keeps its inode alive, so an equal device and inode number cannot
// be another file. A file also needs the same mode, owner and ctime (ACL and link
// changes move the ctime), so what a fresh open would have checked still holds, and
// an entry is opened afresh after a few seconds at the latest. Data and metadata are
// always read live from the object, never from the cache.
class HandleCache {
public:
    // Answers may go on using a file's descriptor after its entry is dropped.
    using SharedFd = std::shared_ptr<const UniqueFd>;

    // Bounds on the descriptors held: per thread and across all threads.
    static constexpr std::size_t kPerThread = 16;
    static constexpr int kTotal = 64;
    // An entry serves this long after its open; later lookups drop it, so a deleted
    // file is not kept alive by the cache for long either.
    static constexpr std::int64_t kMaxAgeSeconds = 2;

    HandleCache() = default;
    HandleCache(const HandleCache&) = delete;
    HandleCache& operator=(const HandleCache&) = delete;
    ~HandleCache() {
        for (auto& e : entries_) drop(e);
    }

    // The kept descriptor for `name` under `parent` when `now_st` (the name's status
    // just queried) shows the same object; null otherwise (a stale entry is dropped).
    const SharedFd* find(int parent, std::string_view name, const struct stat& now_st) {
        for (auto& e : entries_) {
            if (!e.fd || e.parent != parent || e.name != name) continue;
            const bool same = e.dev == now_st.st_dev && e.ino == now_st.st_ino &&
                              e.mode == now_st.st_mode &&
                              (S_ISDIR(now_st.st_mode) ||
                               (e.uid == now_st.st_uid && e.gid == now_st.st_gid &&
                                e.ctime.tv_sec == now_st.st_ctim.tv_sec &&
                                e.ctime.tv_nsec == now_st.st_ctim.tv_nsec));
            if (!same) {
                drop(e);
                return nullptr;
            }
            e.last_used = ++tick_;
            return &e.fd;
        }
        return nullptr;
    }

    // Called once before each walk, never during one: a walk may stand on a kept
    // directory handle, which must stay open until the walk is done. Drops the
    // entries past their age, checking at most once a (coarse) second.
    void begin_walk() noexcept {
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        now_ = ts.tv_sec;
        if (now_ == last_sweep_) return;
        last_sweep_ = now_;
        for (auto& e : entries_)
            if (e.fd && now_ - e.opened_second >= kMaxAgeSeconds) drop(e);
        if (root_.fd.valid() && now_ - root_.opened_second >= kMaxAgeSeconds) root_ = RootHandle{};
    }

    // This thread's own handle of the pinned root `pinned` (device `dev`, inode `ino`),
    // `pinned` itself when none can be had. Every walk starts with a lookup in the
    // root; on the one descriptor all workers share, each lookup counts a reference
    // on the same open file from every core. A handle is used only for the root it
    // was opened beneath: it keeps that inode alive, so an equal device and inode is
    // the very directory. Kept outside the per-thread bound: one per serving thread.
    int root_handle(int pinned, dev_t dev, ino_t ino) noexcept {
        if (root_.fd.valid() && root_.dev == dev && root_.ino == ino) return root_.fd.get();
        root_ = RootHandle{};
        auto fd = reopen_directory(pinned);
        if (!fd) return pinned;
        auto st = stat_fd(fd->get());
        if (!st || st->st_dev != dev || st->st_ino != ino) return pinned;
        root_ = RootHandle{std::move(*fd), dev, ino, now_};
        return root_.fd.get();
    }

    // Whether keep() would keep a descriptor now.
    bool has_room() const noexcept {
        for (const auto& e : entries_)
            if (!e.fd) return total().load(std::memory_order_relaxed) < kTotal;
        return true;  // full here: the least recently used entry makes room
    }

    // Keeps `fd` (opened from `name` under `parent`, status `st`) when there is room,
    // dropping the least recently used entry if need be.
    bool keep(int parent, std::string_view name, SharedFd fd, const struct stat& st) {
        Entry* slot = nullptr;
        for (auto& e : entries_) {
            if (!e.fd) {
                slot = &e;
                break;
            }
            if (slot == nullptr || e.last_used < slot->last_used) slot = &e;
        }
        if (slot->fd) drop(*slot);
        if (total().fetch_add(1, std::memory_order_relaxed) >= kTotal) {
            total().fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        slot->parent = parent;
        slot->name.assign(name.data(), name.size());
        slot->dev = st.st_dev;
        slot->ino = st.st_ino;
        slot->mode = st.st_mode;
        slot->uid = st.st_uid;
        slot->gid = st.st_gid;
        slot->ctime = st.st_ctim;
        slot->last_used = ++tick_;
        slot->opened_second = now_;
        slot->fd = std::move(fd);
        return true;
    }

private:
    struct Entry {
        SharedFd fd;
        int parent = -1;
        std::string name;
        dev_t dev = 0;
        ino_t ino = 0;
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        struct timespec ctime {};
        std::uint64_t last_used = 0;
        std::int64_t opened_second = 0;
    };

    static std::atomic<int>& total() noexcept {
        static std::atomic<int> count{0};
        return count;
    }

    void drop(Entry& e) noexcept {
        if (!e.fd) return;
        e.fd.reset();
        total().fetch_sub(1, std::memory_order_relaxed);
    }

    struct RootHandle {
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
        std::int64_t opened_second = 0;
    };

    std::array<Entry, kPerThread> entries_;
    RootHandle root_;
    std::uint64_t tick_ = 0;
    std::int64_t now_ = 0;
    std::int64_t last_sweep_ = 0;
};

HandleCache& handle_cache() {
    thread_local HandleCache cache;
    return cache;
}

ResolvedResource not_found() { return NotFound{}; }
ResolvedResource not_found(int errno_value) { return NotFound::after(errno_value); }
ResolvedResource denied(path::PathRejection reason) { return Denied{reason}; }

// Opens the final component of a walk or a child lookup. The status query that
// preceded it has already refused anything but a regular file or a directory;
// O_NONBLOCK still guards against a FIFO swapped in since then. A directory's path
// is `root_path` plus the segments (empty without a root path).
ResolvedResource open_final(int parent, const std::string& name,
                            std::vector<std::string> segments,
                            const std::filesystem::path* root_path, HandleCache* cache) {
    auto st = stat_at(parent, name, false);
    if (!st) return not_found(st.error());
    if (S_ISLNK(st->st_mode)) return denied(path::PathRejection::SymlinkDenied);
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return not_found();

    if (cache != nullptr && S_ISREG(st->st_mode)) {
        if (const auto* kept = cache->find(parent, name, *st))
            return ResolvedFile{std::move(segments), *st, UniqueFd(), *kept};
    }

    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    auto fd = open_at(parent, name, kFlags);
    if (!fd) {
        if (fd.error() == ELOOP || fd.error() == EMLINK)
            return denied(path::PathRejection::SymlinkDenied);
        return not_found(fd.error());
    }
    if (auto cleared = clear_nonblock(fd->get(), kFlags); !cleared)
        return not_found(cleared.error());
    auto meta = stat_fd(fd->get());
    if (!meta) return not_found(meta.error());
    if (S_ISDIR(meta->st_mode)) {
        auto dir_path = root_path ? construct_path(*root_path, segments) : std::filesystem::path();
        return ResolvedDirectory{std::move(dir_path), std::move(segments), std::move(*fd)};
    }
    if (S_ISREG(meta->st_mode)) {
        if (cache != nullptr && cache->has_room()) {
            // Kept for the next request of this name, and shared with this answer.
            auto shared = std::make_shared<const UniqueFd>(std::move(*fd));
            (void)cache->keep(parent, name, shared, *meta);
            return ResolvedFile{std::move(segments), *meta, UniqueFd(), std::move(shared)};
        }
        return ResolvedFile{std::move(segments), *meta, std::move(*fd)};
    }
    return not_found();
}

enum class LinkEntries { Skip, ListAsFile };

Result<Listing, IoError> read_listing(int dir_fd, bool allow_dotfiles, std::uint64_t limit,
                                      LinkEntries links) {
    auto dir = UniqueDir::open_fresh(dir_fd);
    if (!dir) return err(std::move(dir).error());
    Listing entries;
    while (entries.size() < limit) {
        errno = 0;
        const dirent* ent = ::readdir(dir->get());
        if (ent == nullptr) {
            if (errno != 0) return err(IoError::last_os_error());
            break;
        }
        const std::string raw(ent->d_name);
        if (raw == "." || raw == "..") continue;
        std::string name = to_utf8_lossy(raw);
        if (!allow_dotfiles && name.front() == '.') continue;
        // The descriptor route looks the converted name up (a name that was not UTF-8
        // is then normally missing and left out); the other route its own name.
        const std::string& lookup = links == LinkEntries::Skip ? name : raw;
        auto st = stat_at(dir->fd(), lookup, false);
        if (!st) continue;
        if (S_ISLNK(st->st_mode) && links == LinkEntries::Skip) continue;
        entries.push_back({std::move(name), S_ISDIR(st->st_mode)});
    }
    // std::string compares as unsigned bytes: capitals first, prefixes first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

int UniqueDir::fd() const noexcept { return dir_ ? ::dirfd(dir_) : -1; }

void UniqueDir::reset(DIR* dir) noexcept {
    if (dir_) ::closedir(dir_);
    dir_ = dir;
}

Result<UniqueDir, IoError> UniqueDir::open_fresh(int dir_fd) {
    auto fd = reopen_directory(dir_fd);
    if (!fd) return err(IoError::from_errno(fd.error()));
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return err(IoError::last_os_error());
    fd->release();  // the stream owns it now
    return UniqueDir(dir);
}

bool has_nul(std::string_view name) noexcept {
    return name.find('\0') != std::string_view::npos;
}

Result<struct stat, int> stat_at(int dir_fd, const std::string& name, bool follow_links) {
    if (has_nul(name)) return err(EINVAL);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return err(errno);
    return st;
}

Result<struct stat, int> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(errno);
    return st;
}

Result<UniqueFd, int> open_at(int dir_fd, const std::string& name, int flags) {
    if (has_nul(name)) return err(EINVAL);
    int fd;
    do {
        fd = ::openat(dir_fd, name.c_str(), flags, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(errno);
    return UniqueFd(fd);
}

Result<UniqueFd, int> reopen_directory(int dir_fd) {
    return open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Result<void, int> clear_nonblock(int fd, int open_flags) {
    // F_SETFL replaces only the status flags (O_NONBLOCK, O_APPEND, ...), so the
    // flags of the open less O_NONBLOCK are the descriptor's flags without it.
    if (::fcntl(fd, F_SETFL, open_flags & ~O_NONBLOCK) != 0) return err(errno);
    return {};
}

Result<void, int> clear_nonblock(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return err(errno);
    if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return err(errno);
    return {};
}

Result<std::string, int> descriptor_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return err(errno);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);  // possibly cut: try again with more room
    }
}

bool is_within(std::string_view path, std::string_view root) noexcept {
    // Split both at "/" and compare the root's components as a prefix.
    auto next = [](std::string_view& s) {
        while (!s.empty() && s.front() == '/') s.remove_prefix(1);
        const auto end = std::min(s.find('/'), s.size());
        const auto part = s.substr(0, end);
        s.remove_prefix(end);
        return part;
    };
    if (path.empty() || path.front() != '/' || root.empty() || root.front() != '/')
        return false;
    for (;;) {
        const auto r = next(root);
        if (r.empty()) return true;
        if (next(path) != r) return false;
    }
}

std::filesystem::path construct_path(const std::filesystem::path& root_path,
                                     const std::vector<std::string>& segments) {
    std::string out = root_path.native();
    for (const auto& seg : segments) {
        if (out.empty() || out.back() != '/') out.push_back('/');
        out += seg;
    }
    return out;
}

namespace {

// The walk from `start`, a handle of the root `root_dir` (`root_dir` itself, or the
// thread's own handle of it when `cache` is given).
ResolvedResource walk(int root_dir, int start, const std::filesystem::path& root_path,
                      const std::vector<std::string>& segments, const StaticPolicy& policy,
                      HandleCache* cache) {
    if (segments.empty()) {
        auto fd = reopen_directory(root_dir);
        if (!fd) return not_found(fd.error());
        return ResolvedDirectory{root_path, {}, std::move(*fd)};
    }
    // The root handle is only a base for *at() lookups here, never read from; the
    // walk's own handles replace it from the first component on.
    UniqueFd current;
    HandleCache::SharedFd held;  // a handle the cache had no room for
    int parent = start;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& comp = segments[i];
        if (!policy.allow_dotfiles && !comp.empty() && comp.front() == '.')
            return denied(path::PathRejection::DotfileDenied);
        // One plain name per call: anything else could climb or follow links.
        if (!is_plain_name(comp)) return not_found();
        if (i + 1 == segments.size())
            return open_final(parent, comp, segments, &root_path, cache);

        auto st = stat_at(parent, comp, false);
        if (!st) return not_found(st.error());
        if (S_ISLNK(st->st_mode)) return denied(path::PathRejection::SymlinkDenied);
        if (!S_ISDIR(st->st_mode)) return not_found();
        if (cache != nullptr) {
            // A kept handle stays valid for the rest of this walk: the cache drops
            // only its least recently used entry, never the one just looked up.
            if (const auto* kept = cache->find(parent, comp, *st)) {
                parent = (*kept)->get();
                continue;
            }
        }
        auto fd = open_at(parent, comp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
        if (!fd) {
            if (fd.error() == ELOOP || fd.error() == EMLINK)
                return denied(path::PathRejection::SymlinkDenied);
            return not_found(fd.error());
        }
        if (cache != nullptr && cache->has_room()) {
            // Kept under the identity of what was opened, which a later status query
            // by name must show again.
            auto meta = stat_fd(fd->get());
            if (meta) {
                auto shared = std::make_shared<const UniqueFd>(std::move(*fd));
                const int opened = shared->get();
                if (!cache->keep(parent, comp, shared, *meta)) held = std::move(shared);
                parent = opened;
                continue;
            }
        }
        current = std::move(*fd);  // closes the previous directory
        parent = current.get();
    }
    return not_found();  // unreachable: the last component returns above
}

}  // namespace

ResolvedResource resolve_fd_relative(int root_dir, const std::filesystem::path& root_path,
                                     const std::vector<std::string>& segments,
                                     const StaticPolicy& policy) {
    return walk(root_dir, root_dir, root_path, segments, policy, nullptr);
}

ResolvedResource resolve_for_serving(const PinnedRoot& root,
                                     const std::vector<std::string>& segments,
                                     const StaticPolicy& policy) {
    HandleCache& cache = handle_cache();
    cache.begin_walk();
    const int start = cache.root_handle(root.root_dir(), root.root_dev(), root.root_ino());
    return walk(root.root_dir(), start, root.root_path(), segments, policy, &cache);
}

ResolvedResource resolve_child_fd(int dir_fd, const std::vector<std::string>& segments,
                                  std::string_view name, const StaticPolicy& policy) {
    if (auto reason = validate_child_component(name)) return denied(*reason);
    if (!policy.allow_dotfiles && name.front() == '.')
        return denied(path::PathRejection::DotfileDenied);
    std::vector<std::string> child = segments;
    child.emplace_back(name);
    return open_final(dir_fd, std::string(name), std::move(child), nullptr, nullptr);
}

Result<Listing, IoError> list_directory_fd(int dir_fd, const StaticPolicy& policy,
                                           std::uint64_t limit) {
    return read_listing(dir_fd, policy.allow_dotfiles, limit, LinkEntries::Skip);
}

Result<Listing, IoError> list_directory_links_fd(int dir_fd, bool allow_dotfiles,
                                                 std::uint64_t limit) {
    return read_listing(dir_fd, allow_dotfiles, limit, LinkEntries::ListAsFile);
}

std::string to_utf8_lossy(std::string_view bytes) { return util::utf8::to_lossy(bytes); }

}  // namespace corvane::fs::unix
