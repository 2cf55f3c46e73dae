// Resolution for serving: descriptors kept from earlier walks on the same thread are
// used again only while the name still leads to the very object they were opened
// from. Every case primes the kept handles with one resolution, changes the tree,
// and resolves again: the answer must be what a fresh walk gives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/fs.hpp"
#include "path/confined_path.hpp"
#include "tree.hpp"

namespace corvane::fs {
namespace {

namespace sf = std::filesystem;
using path::PathRejection;
using testing_fs::TempTree;

constexpr StaticPolicy kNoFollow{};

// Whole content by explicit offsets (the file offset may be shared).
std::string pread_all(int fd) {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// Two descriptors share one open file (and so its offset).
bool share_offset(int a, int b) {
    const off_t was = ::lseek(a, 0, SEEK_CUR);
    ::lseek(a, 3, SEEK_SET);
    const bool shared = ::lseek(b, 0, SEEK_CUR) == 3;
    ::lseek(a, was, SEEK_SET);
    return shared;
}

class HandleReuse : public ::testing::Test {
protected:
    void SetUp() override {
        auto pinned = PinnedRoot::create(tree.www());
        ASSERT_TRUE(pinned.has_value()) << pinned.error().to_string();
        root = std::make_unique<PinnedRoot>(std::move(*pinned));
    }

    ResolvedResource serve(std::string_view target) const {
        auto confined = path::ConfinedPath::parse(target, {});
        EXPECT_TRUE(confined.has_value()) << target;
        if (!confined) return NotFound{};
        return RootGuard(*root).resolve_for_serving(*confined, kNoFollow);
    }

    TempTree tree;
    std::unique_ptr<PinnedRoot> root;
};

struct Change {
    const char* name;
    const char* target;
    std::function<void(const TempTree&)> change;
    // Expected second outcome: a file with this content, else `rejection` (denied)
    // or not found.
    std::optional<std::string> content = std::nullopt;
    std::optional<PathRejection> rejection = std::nullopt;
    bool directory = false;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class HandleReuseAfterChange : public HandleReuse,
                               public ::testing::WithParamInterface<Change> {};

TEST_P(HandleReuseAfterChange, AnswersAsAFreshWalk) {
    const auto& c = GetParam();
    auto first = serve(c.target);
    ASSERT_TRUE(std::holds_alternative<ResolvedFile>(first)) << c.name;
    c.change(tree);

    auto second = serve(c.target);
    if (c.content) {
        auto* f = std::get_if<ResolvedFile>(&second);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(pread_all(f->descriptor()), *c.content) << c.name;
        EXPECT_EQ(static_cast<std::size_t>(f->metadata.st_size), c.content->size()) << c.name;
        struct stat now {};
        ASSERT_EQ(::fstat(f->descriptor(), &now), 0);
        EXPECT_EQ(now.st_ino, f->metadata.st_ino) << c.name;
        EXPECT_TRUE(S_ISREG(now.st_mode)) << c.name;
        EXPECT_EQ(::fcntl(f->descriptor(), F_GETFL) & O_NONBLOCK, 0) << c.name;
        EXPECT_NE(::fcntl(f->descriptor(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
    } else if (c.rejection) {
        auto* d = std::get_if<Denied>(&second);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(d->reason, *c.rejection) << c.name;
    } else if (c.directory) {
        EXPECT_TRUE(std::holds_alternative<ResolvedDirectory>(second)) << c.name;
    } else {
        EXPECT_TRUE(std::holds_alternative<NotFound>(second)) << c.name;
    }
}

void replace_by_rename(const sf::path& p, const std::string& data) {
    TempTree::write(p.string() + ".new", data);
    sf::rename(p.string() + ".new", p);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandleReuseAfterChange,
    ::testing::Values(
        Change{"unchanged", "/file.txt", [](const TempTree&) {}, "hello"},
        Change{"rewritten in place", "/file.txt",
               [](const TempTree& t) { TempTree::write(t.www() / "file.txt", "changed!"); },
               "changed!"},
        Change{"replaced by rename", "/file.txt",
               [](const TempTree& t) { replace_by_rename(t.www() / "file.txt", "renamed"); },
               "renamed"},
        Change{"removed", "/file.txt",
               [](const TempTree& t) { sf::remove(t.www() / "file.txt"); }},
        Change{"replaced by a link", "/file.txt",
               [](const TempTree& t) {
                   sf::remove(t.www() / "file.txt");
                   sf::create_symlink("../outside/secret.txt", t.www() / "file.txt");
               },
               std::nullopt, PathRejection::SymlinkDenied},
        Change{"replaced by a fifo", "/file.txt",
               [](const TempTree& t) {
                   sf::remove(t.www() / "file.txt");
                   ASSERT_EQ(::mkfifo((t.www() / "file.txt").c_str(), 0600), 0);
               }},
        Change{"replaced by a directory", "/file.txt",
               [](const TempTree& t) {
                   sf::remove(t.www() / "file.txt");
                   sf::create_directory(t.www() / "file.txt");
               },
               std::nullopt, std::nullopt, true},
        Change{"mode changed", "/file.txt",
               [](const TempTree& t) {
                   sf::permissions(t.www() / "file.txt", sf::perms::owner_read);
               },
               "hello"},
        Change{"directory on the way replaced by a link", "/sub/inner.txt",
               [](const TempTree& t) {
                   sf::rename(t.www() / "sub", t.base() / "old_sub");
                   sf::create_directory_symlink(t.base() / "old_sub", t.www() / "sub");
               },
               std::nullopt, PathRejection::SymlinkDenied},
        Change{"directory on the way replaced by another", "/sub/inner.txt",
               [](const TempTree& t) {
                   sf::rename(t.www() / "sub", t.base() / "old_sub");
                   sf::create_directory(t.www() / "sub");
                   TempTree::write(t.www() / "sub" / "inner.txt", "new inner");
               },
               "new inner"},
        Change{"directory on the way moved out", "/sub/inner.txt",
               [](const TempTree& t) { sf::rename(t.www() / "sub", t.base() / "old_sub"); }}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(HandleReuse, AFileUnchangedSharesTheKeptHandleAndAChangedOneIsOpenedAfresh) {
    auto first = serve("/file.txt");
    auto second = serve("/file.txt");
    auto* a = std::get_if<ResolvedFile>(&first);
    auto* b = std::get_if<ResolvedFile>(&second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(a->shared_file);
    EXPECT_EQ(a->shared_file, b->shared_file);
    EXPECT_FALSE(a->file.valid());

    // A descriptor of its own shares the open file (and offset) with the kept one.
    ASSERT_TRUE(b->own_file());
    EXPECT_TRUE(b->file.valid());
    EXPECT_FALSE(b->shared_file);
    EXPECT_NE(b->descriptor(), a->descriptor());
    EXPECT_TRUE(share_offset(a->descriptor(), b->descriptor()));
    EXPECT_EQ(::fcntl(b->descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // A mode change means a fresh open, which checks access again.
    sf::permissions(tree.www() / "file.txt", sf::perms::owner_read);
    auto third = serve("/file.txt");
    auto* c = std::get_if<ResolvedFile>(&third);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->shared_file, a->shared_file);
    EXPECT_FALSE(share_offset(a->descriptor(), c->descriptor()));

    // The plain resolution never hands out a shared handle.
    auto confined = path::ConfinedPath::parse("/file.txt", {});
    ASSERT_TRUE(confined.has_value());
    auto plain = RootGuard(*root).resolve(*confined, kNoFollow);
    auto* p = std::get_if<ResolvedFile>(&plain);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->shared_file);
    EXPECT_FALSE(share_offset(c->descriptor(), p->descriptor()));
}

TEST_F(HandleReuse, ManyNamesEachGetTheirOwnFile) {
    // More names than a thread keeps handles for: every answer is still its own file.
    constexpr int kFiles = 40;
    sf::create_directories(tree.www() / "many" / "deeper");
    for (int i = 0; i < kFiles; ++i)
        TempTree::write(tree.www() / "many" / "deeper" / ("f" + std::to_string(i)),
                        "content " + std::to_string(i));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "/many/deeper/f" + std::to_string(i);
            auto r = serve(name);
            auto* f = std::get_if<ResolvedFile>(&r);
            ASSERT_NE(f, nullptr) << name;
            EXPECT_EQ(pread_all(f->descriptor()), "content " + std::to_string(i)) << name;
        }
    }
    // Names that are not regular files keep their answers.
    EXPECT_TRUE(std::holds_alternative<NotFound>(serve("/fifo")));
    EXPECT_TRUE(std::holds_alternative<Denied>(serve("/link_in")));
    EXPECT_TRUE(std::holds_alternative<ResolvedDirectory>(serve("/many")));
}

TEST_F(HandleReuse, EachRootIsWalkedFromItsOwnDirectory) {
    // The walk starts from a handle of the root kept by the thread: roots served one
    // after the other on one thread, a root dropped and another pinned in its place
    // (possibly on the same descriptor number), each answer comes from its own root.
    TempTree other;
    TempTree::write(other.www() / "file.txt", "other root");
    auto second = PinnedRoot::create(other.www());
    ASSERT_TRUE(second.has_value());
    auto from = [](const PinnedRoot& r) {
        auto confined = path::ConfinedPath::parse("/file.txt", {});
        EXPECT_TRUE(confined.has_value());
        auto got = RootGuard(r).resolve_for_serving(*confined, kNoFollow);
        auto* f = std::get_if<ResolvedFile>(&got);
        return f ? pread_all(f->descriptor()) : std::string("<none>");
    };
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(from(*root), "hello");
        EXPECT_EQ(from(*second), "other root");
    }
    root.reset();
    auto replacement = PinnedRoot::create(other.www());
    ASSERT_TRUE(replacement.has_value());
    EXPECT_EQ(from(*replacement), "other root");

    // A root renamed after pinning is still the pinned directory.
    sf::rename(other.www(), other.base() / "moved");
    EXPECT_EQ(from(*replacement), "other root");
    EXPECT_EQ(from(*second), "other root");
}

}  // namespace
}  // namespace corvane::fs
