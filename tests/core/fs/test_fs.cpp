/*
 * Runs path resolution, child lookup and directory listing under a pinned root against a real
 * directory tree, and checks the outcomes. Targets usually go through the ConfinedPath parser into
 * RootGuard, which answers with a file, a directory, NotFound or Denied. Most behaviour is checked
 * on two routes, one that refuses links and walks from the root's descriptor and one that follows
 * links while they stay inside. Child lookups and listings start from a ResolvedDirectory returned
 * by an earlier resolution and borrow its handle. Every fixture test has its own tree and pinned
 * root, so it may rename or extend the tree before resolving.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fs/fs.hpp"
#include "fs/unix.hpp"
#include "path/confined_path.hpp"
#include "tree.hpp"

namespace corvane::fs {
namespace {

using path::PathRejection;
using testing_fs::TempTree;
using testing_fs::read_fd;

// Leans on the StaticPolicy defaults: the tests below expect this policy to deny links and to
// leave dot names out of listings.
constexpr StaticPolicy kNoFollow{};
constexpr StaticPolicy kFollow{.follow_symlinks = true};

class FsTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, which is why the bodies
    // dereference root without a null check.
    void SetUp() override {
        auto pinned = PinnedRoot::create(tree.www());
        ASSERT_TRUE(pinned.has_value()) << pinned.error().to_string();
        root = std::make_unique<PinnedRoot>(std::move(*pinned));
    }

    // Parses with dot names allowed so the resolution's own dot check is what runs.
    ResolvedResource resolve(std::string_view target, StaticPolicy policy) const {
        auto confined = path::ConfinedPath::parse(target, {.allow_dotfiles = true});
        EXPECT_TRUE(confined.has_value()) << target;
        // A target the parser rejects has already failed the test above. Returning NotFound keeps
        // the caller from reading an empty result.
        if (!confined) return NotFound{};
        return RootGuard(*root).resolve(*confined, policy);
    }

    // The ASSERT macros need a function returning void, so a wrong outcome is recorded with EXPECT
    // and an empty ResolvedDirectory is handed back. The test then runs on with that placeholder,
    // and later failures may only be echoes of the first.
    ResolvedDirectory resolve_dir(std::string_view target, StaticPolicy policy) const {
        auto r = resolve(target, policy);
        auto* d = std::get_if<ResolvedDirectory>(&r);
        EXPECT_NE(d, nullptr) << target;
        // The directory is moved out of the local variant so that its handle passes to the caller
        // and outlives this function.
        return d ? std::move(*d) : ResolvedDirectory{};
    }

    // Keeps the order of the listing, so comparing the result also checks the sorting.
    static std::vector<std::string> names(const Listing& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }

    // Declared before root, so root is destroyed first and the pin never outlives the tree object.
    TempTree tree;
    std::unique_ptr<PinnedRoot> root;
};

// ---------------------------------------------------------------------------
// Pinning

TEST_F(FsTest, PinsTheCanonicalDirectory) {
    EXPECT_EQ(root->root_path(), tree.www());
    EXPECT_GE(root->root_dir(), 0);

    std::filesystem::create_directory_symlink(tree.www(), tree.base() / "www_link");
    // Path equality compares components, not what they lead to, so "www/sub/.." equals "www" only
    // if create() stored the resolved form.
    for (const auto& given : {tree.base() / "www_link", tree.www() / "sub" / ".."}) {
        auto pinned = PinnedRoot::create(given);
        ASSERT_TRUE(pinned.has_value()) << given;
        EXPECT_EQ(pinned->root_path(), tree.www()) << given;
    }
}

TEST_F(FsTest, PinningErrors) {
    auto file = PinnedRoot::create(tree.www() / "file.txt");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().to_string(), "root path is not a directory");
    EXPECT_EQ(file.error().kind(), IoErrorKind::NotADirectory);

    auto missing = PinnedRoot::create(tree.base() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
    EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

    // The kernel would only see "…/www"; the whole text must be refused.
    std::string with_nul = tree.www().native() + std::string("\0/../outside", 12);
    // The explicit length of 12 counts the NUL, "/../" and "outside" (1 + 4 + 7). Built from the
    // pointer alone, the string would end at the NUL and the root path would be unchanged.
    auto nul = PinnedRoot::create(std::filesystem::path(with_nul));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind(), IoErrorKind::InvalidInput);

    // A FIFO is not a directory, and pinning it must not block.
    auto fifo = PinnedRoot::create(tree.www() / "fifo");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().to_string(), "root path is not a directory");
}

// An open directory descriptor follows its directory through a rename, while the recorded path now
// names nothing. Reading "hello" therefore proves that the walk opens names relative to the handle
// and does not go back to the path text.
TEST_F(FsTest, WalkStartsFromThePinnedHandleAfterTheRootMoves) {
    std::filesystem::rename(tree.www(), tree.base() / "moved");
    auto r = resolve("/file.txt", kNoFollow);
    auto* f = std::get_if<ResolvedFile>(&r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_fd(f->file.get()), "hello");
}

// ---------------------------------------------------------------------------
// The walk, on both routes

enum class Kind { File, Dir, NotFound, Denied };

// One row of the outcome table. The last two fields have defaults so that Dir and NotFound rows
// can stop after kind; File rows pass {} for reason, which is not read for them.
struct WalkCase {
    const char* target;
    bool follow;
    bool allow_dotfiles;
    Kind kind;
    PathRejection reason = PathRejection::EmptyPath;  // for Denied
    const char* content = "";                         // for File
};

// Turns an outcome into text for failure messages and for comparisons. The last line assumes
// Denied is the only alternative left, so a new alternative needs its own test above it, or
// std::get throws.
std::string describe(const ResolvedResource& r) {
    if (std::holds_alternative<ResolvedFile>(r)) return "File";
    if (std::holds_alternative<ResolvedDirectory>(r)) return "Directory";
    if (std::holds_alternative<NotFound>(r)) return "NotFound";
    return "Denied(" + std::string(path::code(std::get<Denied>(r).reason)) + ")";
}

// Some targets appear on both routes with different answers. "/link_dangling" is Denied when links
// are refused, because the link itself ends the walk, but NotFound when they are followed, because
// its target is absent.
TEST_F(FsTest, WalkOutcomes) {
    const WalkCase cases[] = {
        // Descriptor route: no link is ever followed, even one that stays inside.
        {"/file.txt", false, false, Kind::File, {}, "hello"},
        {"/sub/inner.txt", false, false, Kind::File, {}, "inner"},
        {"/sub", false, false, Kind::Dir},
        {"/missing", false, false, Kind::NotFound},
        {"/file.txt/x", false, false, Kind::NotFound},
        {"/link_in", false, false, Kind::Denied, PathRejection::SymlinkDenied},
        {"/link_abs_in", false, false, Kind::Denied, PathRejection::SymlinkDenied},
        {"/link_dir_in/inner.txt", false, false, Kind::Denied, PathRejection::SymlinkDenied},
        {"/link_out", false, false, Kind::Denied, PathRejection::SymlinkDenied},
        {"/link_dangling", false, false, Kind::Denied, PathRejection::SymlinkDenied},
        {"/sub/up/file.txt", false, false, Kind::Denied, PathRejection::SymlinkDenied},
        {"/.env", false, false, Kind::Denied, PathRejection::DotfileDenied},
        {"/sub/.dot", false, false, Kind::Denied, PathRejection::DotfileDenied},
        {"/.env", false, true, Kind::File, {}, "secret"},
        {"/.hidden/a.txt", false, true, Kind::File, {}, "a"},
        // The walk stops at the first missing name before judging the next one.
        {"/missing/.env", false, false, Kind::NotFound},

        // Link-following route: links are served while they stay inside the root.
        {"/file.txt", true, false, Kind::File, {}, "hello"},
        {"/link_in", true, false, Kind::File, {}, "hello"},
        {"/link_abs_in", true, false, Kind::File, {}, "hello"},
        {"/link_dir_in/inner.txt", true, false, Kind::File, {}, "inner"},
        {"/sub/up/file.txt", true, false, Kind::File, {}, "hello"},
        {"/link_dir_in", true, false, Kind::Dir},
        {"/link_out", true, false, Kind::Denied, PathRejection::RootEscapeDenied},
        {"/link_abs_out", true, false, Kind::Denied, PathRejection::RootEscapeDenied},
        {"/link_sibling", true, false, Kind::Denied, PathRejection::RootEscapeDenied},
        {"/link_outdir", true, false, Kind::Denied, PathRejection::RootEscapeDenied},
        {"/link_outdir/secret.txt", true, false, Kind::Denied, PathRejection::RootEscapeDenied},
        {"/link_dangling", true, false, Kind::NotFound},
        {"/missing", true, false, Kind::NotFound},
        {"/file.txt/x", true, false, Kind::NotFound},
        // Every dot check comes before the file system is looked at.
        {"/missing/.env", true, false, Kind::Denied, PathRejection::DotfileDenied},
        {"/.env", true, true, Kind::File, {}, "secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.follow ? " follow" : " descriptor") +
                     (c.allow_dotfiles ? " dotfiles" : ""));
        const StaticPolicy policy{.follow_symlinks = c.follow, .allow_dotfiles = c.allow_dotfiles};
        auto r = resolve(c.target, policy);
        // File and NotFound rows use ASSERT, which leaves the whole test and skips the remaining
        // rows. A wrong Dir or Denied row is recorded and the loop goes on.
        switch (c.kind) {
            case Kind::File: {
                auto* f = std::get_if<ResolvedFile>(&r);
                ASSERT_NE(f, nullptr) << describe(r);
                // The metadata must describe the opened file: for "/link_in", the mode of the link
                // itself would fail this check.
                EXPECT_TRUE(S_ISREG(f->metadata.st_mode));
                EXPECT_EQ(read_fd(f->file.get()), c.content);
                EXPECT_EQ(static_cast<std::size_t>(f->metadata.st_size),
                          std::string(c.content).size());
                break;
            }
            case Kind::Dir:
                EXPECT_TRUE(std::holds_alternative<ResolvedDirectory>(r)) << describe(r);
                break;
            case Kind::NotFound:
                ASSERT_TRUE(std::holds_alternative<NotFound>(r)) << describe(r);
                // Plain absence carries no errno, even for "/file.txt/x", where a file stands in
                // the place of a directory. A cause is expected when the lookup itself could not
                // be carried out, as in the descriptor limit test.
                EXPECT_EQ(std::get<NotFound>(r).cause, std::nullopt);
                break;
            case Kind::Denied:
                // Comparing the text covers both the alternative and the reason, and a mismatch
                // prints as, say, "File" against "Denied(symlink_denied)".
                EXPECT_EQ(describe(r), describe(Denied{c.reason}));
                break;
        }
    }
}

TEST_F(FsTest, ResolvedObjectsCarrySegmentsAndPaths) {
    for (auto policy : {kNoFollow, kFollow}) {
        auto top = resolve_dir("/", policy);
        EXPECT_TRUE(top.segments.empty());
        EXPECT_EQ(top.path, tree.www());

        // Doubled and trailing slashes add no segments: "//sub/" yields just "sub", as "/" yields
        // none.
        auto sub = resolve_dir("//sub/", policy);
        EXPECT_EQ(sub.segments, std::vector<std::string>{"sub"});
        EXPECT_EQ(sub.path, tree.www() / "sub");

        auto r = resolve("/sub/inner.txt", policy);
        ASSERT_TRUE(std::holds_alternative<ResolvedFile>(r));
        EXPECT_EQ(std::get<ResolvedFile>(r).segments,
                  (std::vector<std::string>{"sub", "inner.txt"}));
    }
    // Through a link: the requested segments, the canonical directory path.
    auto via = resolve_dir("/link_dir_in", kFollow);
    EXPECT_EQ(via.segments, std::vector<std::string>{"link_dir_in"});
    EXPECT_EQ(via.path, tree.www() / "sub");
}

TEST_F(FsTest, WalkTreatsOddSegmentsAsMissing) {
    // Confined paths never hold these, but the walk must not pass them to the kernel.
    const std::vector<std::vector<std::string>> odd = {
        {".."}, {"sub", ".."}, {"sub/inner.txt"}, {""}, {std::string("file.txt\0x", 10)},
    };
    // With dot names allowed, the leading dot of ".." cannot bring a dotfile denial in place of
    // the result tested here.
    const StaticPolicy dots{.allow_dotfiles = true};
    // Several rows would find something if handed on as they are: "sub/inner.txt" would open in
    // one step, and the ten bytes "file.txt", NUL, "x" would be cut at the NUL to a file that
    // exists.
    for (const auto& segments : odd) {
        auto r = unix::resolve_fd_relative(root->root_dir(), root->root_path(), segments, dots);
        EXPECT_TRUE(std::holds_alternative<NotFound>(r)) << describe(r);
    }
    // Called with raw segments, since the parser is not there to filter them. A File result would
    // mean that only the part before the NUL had been looked up.
    auto nul = RootGuard(*root).resolve_fallback({std::string("file.txt\0x", 10)}, true);
    EXPECT_TRUE(std::holds_alternative<NotFound>(nul)) << describe(nul);
}

// With no descriptor left, a lookup fails for that reason, not for what is there:
// the outcome stays NotFound and keeps the errno.
TEST_F(FsTest, LookupWithoutDescriptorsKeepsTheCause) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, so every number below it is in use. RLIMIT_NOFILE is one
    // above the highest number a new descriptor may get: if 0 to 4 are open, this yields 5, and a
    // limit of 5 leaves none to hand out.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    for (auto policy : {kNoFollow, kFollow}) {
        SCOPED_TRACE(policy.follow_symlinks ? "follow" : "descriptor");
        // Must be resolved before the limit drops, as opening it takes a descriptor. Descriptors
        // already open keep working under the lower limit.
        auto top = resolve_dir("/", policy);
        struct rlimit low = saved;
        // Only the soft limit changes. The hard limit stays as saved, so an unprivileged process
        // can raise the soft one again.
        low.rlim_cur = static_cast<rlim_t>(lowest_free);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        auto r = resolve("/sub/inner.txt", policy);
        auto c = RootGuard(*root).resolve_child(top, "file.txt", policy);
        // Restored before any outcome is checked: a fatal assertion under the low limit would
        // leave the whole test process short of descriptors.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(std::holds_alternative<NotFound>(r)) << describe(r);
        EXPECT_EQ(std::get<NotFound>(r).cause, EMFILE);
        ASSERT_TRUE(std::holds_alternative<NotFound>(c)) << describe(c);
        EXPECT_EQ(std::get<NotFound>(c).cause, EMFILE);
    }
}

// A resolution that opened the FIFO for reading would wait for a writer forever.
// Each attempt runs on its own thread; should one hang, a writer releases it.
TEST_F(FsTest, FifoIsNotFoundWithoutBlocking) {
    const std::string fifo = (tree.www() / "fifo").native();
    // Runs fn on another thread and gives it 30 seconds. The future of std::async waits for its
    // task when destroyed, so giving up on a hung attempt would hang the test too; the thread has
    // to be released first.
    auto attempt = [&](auto fn) {
        auto fut = std::async(std::launch::async, fn);
        if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // O_NONBLOCK keeps this open from waiting in turn. With no reader on the FIFO it fails
            // with ENXIO, hence the check before close.
            int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ADD_FAILURE() << "resolution blocked on a FIFO";
            fut.wait();
            if (w >= 0) ::close(w);
        }
        return fut.get();
    };
    for (auto policy : {kNoFollow, kFollow}) {
        auto r = attempt([&] { return resolve("/fifo", policy); });
        EXPECT_TRUE(std::holds_alternative<NotFound>(r)) << describe(r);

        auto top = resolve_dir("/", policy);
        auto c = attempt([&] { return RootGuard(*root).resolve_child(top, "fifo", policy); });
        EXPECT_TRUE(std::holds_alternative<NotFound>(c)) << describe(c);
    }
}

// A plain text prefix would accept "/srv/www2" under "/srv/www", and a prefix with a slash added
// would turn the root "/" into "//" and reject "/etc/passwd". Both mistakes have a row here.
TEST(IsWithin, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* root;
        bool inside;
    };
    const Case cases[] = {
        {"/srv/www", "/srv/www", true},
        {"/srv/www/a/b", "/srv/www", true},
        {"/srv/www2", "/srv/www", false},
        {"/srv/www2/a", "/srv/www", false},
        {"/srv", "/srv/www", false},
        {"/srv/ww", "/srv/www", false},
        {"/etc/passwd", "/", true},
        {"relative/www", "/srv/www", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unix::is_within(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

// ---------------------------------------------------------------------------
// Child names

TEST(ValidateChild, FirstMatchWins) {
    struct Case {
        std::string name;
        std::optional<PathRejection> reason;
    };
    // The two NUL rows fix the order of the checks: "a", NUL, "/b" reports the separator, so
    // separators are judged before NUL bytes. ".env" passes because dot names depend on the
    // policy, which this function does not receive.
    const Case cases[] = {
        {"", PathRejection::EmptyPath},
        {".", PathRejection::CurrentComponent},
        {"..", PathRejection::TraversalDenied},
        {"a/b", PathRejection::SeparatorAmbiguity},
        {std::string("a\0/b", 4), PathRejection::SeparatorAmbiguity},
        {std::string("a\0b", 3), PathRejection::NulByte},
        {"a\\b", PathRejection::SeparatorAmbiguity},
        {".env", std::nullopt},
        {"index.html", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_child_component(c.name), c.reason);
}

TEST_F(FsTest, ChildResolution) {
    struct Case {
        std::string name;
        bool follow;
        bool allow_dotfiles;
        std::string expect;  // describe() of the outcome
    };
    // In this tree sub/index.html is a directory, so its rows show that the kind comes from the
    // file system and not from the name. ".." reports traversal even with dot names refused, so
    // the name is validated before the dot check.
    const Case cases[] = {
        {"index.html", false, false, "Directory"},
        {"index.html", true, false, "Directory"},
        {"inner.txt", false, false, "File"},
        {"missing", false, false, "NotFound"},
        {"a/b", false, false, "Denied(separator_ambiguity)"},
        {"", true, false, "Denied(empty_path)"},
        {"a\\b", false, true, "Denied(separator_ambiguity)"},
        {"a\\b", true, true, "Denied(separator_ambiguity)"},
        {"..", true, false, "Denied(traversal_denied)"},
        {std::string("x\0y", 3), false, false, "Denied(nul_byte)"},
        {".dot", false, false, "Denied(dotfile_denied)"},
        {".dot", true, false, "Denied(dotfile_denied)"},
        {".dot", false, true, "File"},
        // sub/up -> .. is a link to the root itself.
        {"up", false, false, "Denied(symlink_denied)"},
        {"up", true, false, "Directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.follow ? " follow" : " descriptor"));
        const StaticPolicy policy{.follow_symlinks = c.follow, .allow_dotfiles = c.allow_dotfiles};
        // Resolved afresh for each row, so the last check concerns the handle this row lent out;
        // F_GETFD returns -1 once a descriptor is closed.
        auto sub = resolve_dir("/sub", policy);
        auto r = RootGuard(*root).resolve_child(sub, c.name, policy);
        EXPECT_EQ(describe(r), c.expect);
        // The parent's handle is only borrowed.
        EXPECT_GE(::fcntl(sub.dir.get(), F_GETFD), 0);
    }
}

TEST_F(FsTest, ChildCarriesParentSegments) {
    for (auto policy : {kNoFollow, kFollow}) {
        auto sub = resolve_dir("/sub", policy);
        auto r = RootGuard(*root).resolve_child(sub, "index.html", policy);
        auto* d = std::get_if<ResolvedDirectory>(&r);
        ASSERT_NE(d, nullptr);
        // The child's segments are the parent's plus the child name, on both routes.
        EXPECT_EQ(d->segments, (std::vector<std::string>{"sub", "index.html"}));
        // Only the link-following route knows the child's path.
        EXPECT_EQ(d->path, policy.follow_symlinks ? tree.www() / "sub" / "index.html"
                                                  : std::filesystem::path());
    }
}

// ---------------------------------------------------------------------------
// Listings

class ListingTest : public FsTest {
protected:
    // The extra entries are written first and the base SetUp runs last, so the root is pinned with
    // the tree complete. The tree itself is already there, being a member built with the fixture.
    void SetUp() override {
        const auto dir = tree.www() / "list";
        std::filesystem::create_directories(dir / "B");
        std::filesystem::create_directories(dir / "a");
        TempTree::write(dir / "b", "");
        TempTree::write(dir / "a.txt", "");
        TempTree::write(dir / ".dot", "");
        // Needs a file system that accepts arbitrary bytes in names; one that insists on valid
        // UTF-8 would refuse this file.
        TempTree::write(dir / "bad\xff", "");  // not UTF-8
        // The target is relative to the link's own directory, so lnk leads to list/b.
        std::filesystem::create_symlink("b", dir / "lnk");
        FsTest::SetUp();
    }

    // A failed listing is recorded and comes back empty. The default limit lies far above the
    // seven entries made in SetUp.
    Listing list(StaticPolicy policy, std::uint64_t limit = 4096) {
        auto dir = resolve_dir("/list", policy);
        auto entries = RootGuard(*root).list_directory(dir, policy, limit);
        EXPECT_TRUE(entries.has_value());
        return entries ? *entries : Listing{};
    }
};

TEST_F(ListingTest, DescriptorRouteSortsByBytesAndLeavesOutLinks) {
    // In byte order "B" (0x42) comes before "a" (0x61), and "a" before "a.txt" because a prefix
    // sorts first. A case-blind or locale sort would put "B" later.
    const Listing expected = {{"B", true}, {"a", true}, {"a.txt", false}, {"b", false}};
    EXPECT_EQ(list(kNoFollow), expected);
    // Dot names only when allowed; the non-UTF-8 name is missing under its
    // converted form and so is left out.
    EXPECT_EQ(names(list({.allow_dotfiles = true})),
              (std::vector<std::string>{".dot", "B", "a", "a.txt", "b"}));
}

TEST_F(ListingTest, LinkRouteListsLinksAsNonDirectories) {
    // The non-UTF-8 name stays on this route, shown in its converted form with U+FFFD. No file
    // bears that name, so the entry cannot be opened by the name listed.
    const Listing expected = {{"B", true},           {"a", true},   {"a.txt", false},
                              {"b", false},          {"bad\xEF\xBF\xBD", false},
                              {"lnk", false}};
    EXPECT_EQ(list(kFollow), expected);
    // The dot (0x2E) sorts below every letter, which puts ".dot" at the front.
    EXPECT_EQ(list({.follow_symlinks = true, .allow_dotfiles = true}).front(),
              (ListingEntry{".dot", false}));
}

// Which two entries survive a limit of 2 is left open; only their number, order and distinctness
// are checked.
TEST_F(ListingTest, LimitCapsTheEntries) {
    const auto full = names(list(kNoFollow));
    for (auto policy : {kNoFollow, kFollow}) {
        EXPECT_TRUE(list(policy, 0).empty());
        auto two = names(list(policy, 2));
        ASSERT_EQ(two.size(), 2u);
        EXPECT_TRUE(std::is_sorted(two.begin(), two.end()));
        EXPECT_NE(two[0], two[1]);
    }
    // Checked on the descriptor route alone because full was taken there; the other route may also
    // return "lnk" or the converted name, which full lacks.
    for (const auto& n : names(list(kNoFollow, 2)))
        EXPECT_NE(std::find(full.begin(), full.end(), n), full.end()) << n;
    // Four of the seven entries can be listed here. Getting all four with a limit of 4 shows that
    // entries left out do not use up the limit.
    EXPECT_EQ(names(list(kNoFollow, 4)), full);
}

TEST_F(ListingTest, ListingTwiceFromOneHandleGivesTheSameEntries) {
    // A listing reads through its own handle, never moving the resolved one.
    for (auto policy : {kNoFollow, kFollow}) {
        // Duplicated descriptors share one read position. If a listing read through a duplicate of
        // this handle without rewinding, the second call would start at the end and find nothing.
        auto top = resolve_dir("/", policy);
        auto first = RootGuard(*root).list_directory(top, policy, 4096);
        auto second = RootGuard(*root).list_directory(top, policy, 4096);
        ASSERT_TRUE(first.has_value() && second.has_value());
        // Without this, two empty listings would pass as equal.
        EXPECT_FALSE(first->empty());
        EXPECT_EQ(*first, *second);
        // The root listing from the pinned root never shows "." or "..".
        for (const auto& e : *first) EXPECT_TRUE(e.name != "." && e.name != "..");
    }
}

TEST(Utf8Lossy, ReplacesEachBadSubpart) {
    EXPECT_EQ(unix::to_utf8_lossy("plain"), "plain");
    EXPECT_EQ(unix::to_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literal is split because a hex escape takes in every hex digit that follows: "\xFFb"
    // would be read as one oversized escape. "z" is no hex digit, so the next case needs no split.
    EXPECT_EQ(unix::to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one bad subpart, then "z" survives.
    EXPECT_EQ(unix::to_utf8_lossy("\xE2\x82z"), "\xEF\xBF\xBDz");
    // An overlong lead and its continuation are two.
    EXPECT_EQ(unix::to_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::fs
