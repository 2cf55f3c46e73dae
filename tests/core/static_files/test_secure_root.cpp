/*
 * Exercises the path from a request target to an open file or a refusal, on a real directory tree.
 * A target is first parsed into a ConfinedPath, then resolved under a SecureRoot into a file, a
 * directory, NotFound or Denied, and a file can then be turned into a body according to a plan.
 * Parser refusals arrive as errors of resolve_uri, while refusals during resolution arrive as a
 * Denied value, so tests look in different places for them. Policies for dotfiles and symlinks
 * belong to the root, and the same path is tried under several of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "static_files/secure_root.hpp"
#include "../fs/tree.hpp"

namespace corvane::static_files::secure_root {
namespace {

using body::BodyKind;
using body::BodySourceError;
using path::PathRejection;
using testing_fs::TempTree;
using testing_fs::read_fd;

// The tree's www directory must be one that can be pinned. EXPECT is used because the ASSERT
// macros only work in functions returning void.
SecureRoot make_root(const TempTree& tree, fs::StaticPolicy policy) {
    auto root = SecureRoot::create(tree.www(), policy);
    EXPECT_TRUE(root.has_value());
    return std::move(*root);
}

// Runs the parser alone, with its own dotfile setting. That lets a test hand a strict root a path
// such as "/.env", which the parser inside resolve_uri would have refused before resolution began.
path::ConfinedPath confine(std::string_view target, bool allow_dotfiles = false) {
    auto p = path::ConfinedPath::parse(target, {.allow_dotfiles = allow_dotfiles});
    EXPECT_TRUE(p.has_value()) << target;
    return std::move(*p);
}

// Gives nullopt for a file, a directory or NotFound, so comparing the result with an expected
// reason also fails when nothing was denied.
std::optional<DenialReason> denial(const ResolvedResource& r) {
    if (auto* d = std::get_if<Denied>(&r)) return d->reason;
    return std::nullopt;
}

// Symlink, dotfile and root-escape refusals get kinds of their own and the values 16 to 18. The
// path rejections in the table keep the general Path kind, for example 7 for a parent component.
// Values and codes are compared literally, so renumbering the enum breaks this test.
TEST(DenialReason, RenumbersResolutionReasons) {
    struct Case {
        PathRejection raw;
        std::uint8_t value;
        DenialReason::Kind kind;
        std::string_view message;
        std::string_view code;
    };
    const Case cases[] = {
        {PathRejection::SymlinkDenied, 16, DenialReason::Kind::Symlink, "symlink denied",
         "symlink_denied"},
        {PathRejection::DotfileDenied, 17, DenialReason::Kind::Dotfile, "dotfile denied",
         "dotfile_denied"},
        {PathRejection::RootEscapeDenied, 18, DenialReason::Kind::RootEscape,
         "root escape denied", "root_escape_denied"},
        {PathRejection::TraversalDenied, 7, DenialReason::Kind::Path, "parent component (..)",
         "traversal_denied"},
        {PathRejection::EmptyPath, 0, DenialReason::Kind::Path, "empty path", "empty_path"},
    };
    for (const auto& c : cases) {
        const auto r = DenialReason::from_resolution(c.raw);
        EXPECT_EQ(r.value(), c.value);
        EXPECT_EQ(r.kind(), c.kind);
        EXPECT_EQ(r.message(), c.message);
        EXPECT_EQ(r.code(), c.code);
        // The original rejection can be read back only for the Path kind; the three special kinds
        // return nothing here.
        EXPECT_EQ(r.path_rejection().has_value(), c.kind == DenialReason::Kind::Path);
    }
}

// Creation passes on two forms of failure: a root that is a file gives a message, and a missing
// one keeps the system's errno.
TEST(SecureRoot, CreateFailsAsPinningDoes) {
    TempTree tree;
    auto file = SecureRoot::create(tree.www() / "file.txt", {});
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().to_string(), "root path is not a directory");
    auto missing = SecureRoot::create(std::string(tree.base() / "missing"), {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().raw_os_error(), ENOENT);

    // The root path is stored resolved, so "sub/.." is reported as www itself, and the policy is
    // kept beside it unchanged.
    auto ok = SecureRoot::create((tree.www() / "sub" / "..").native(), {.allow_dotfiles = true});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->root().root_path(), tree.www());
    EXPECT_TRUE(ok->policy().allow_dotfiles);
}

TEST(SecureRoot, DenialReasons) {
    TempTree tree;
    const auto strict = make_root(tree, {});
    const auto dots = make_root(tree, {.allow_dotfiles = true});
    const auto follow = make_root(tree, {.follow_symlinks = true});

    // The parser refuses first, and its refusal is an error, not a denial.
    auto parsed = strict.resolve_uri("/.env");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), PathRejection::DotfileDenied);
    // A path that got past a lenient parser is still denied, renumbered.
    EXPECT_EQ(denial(strict.resolve(confine("/.env", true))), DenialReason::dotfile());
    EXPECT_EQ(DenialReason::dotfile().value(), 17);

    // A backslash is refused by the parser under all three policies, so no setting of the root
    // lets it through.
    for (const auto* root : {&strict, &dots, &follow}) {
        auto backslash = root->resolve_uri("/a\\b");
        ASSERT_FALSE(backslash.has_value());
        EXPECT_EQ(backslash.error(), PathRejection::SeparatorAmbiguity);
    }

    // Without following, a link is refused for being a link, wherever it points, so link_out gives
    // symlink here and not root escape. Once links are followed, the target decides: outside the
    // root gives root escape, inside gives the file.
    EXPECT_EQ(denial(strict.resolve(confine("/link_in"))), DenialReason::symlink());
    EXPECT_EQ(denial(*strict.resolve_uri("/link_out")), DenialReason::symlink());
    EXPECT_EQ(denial(follow.resolve(confine("/link_out"))), DenialReason::root_escape());
    EXPECT_EQ(denial(*follow.resolve_uri("/link_sibling")), DenialReason::root_escape());

    // The variant has to stay alive while f points into it. The content type comes from the
    // requested name, "link_in", which has no extension, and not from the target's name.
    auto inside = follow.resolve(confine("/link_in"));
    auto* f = std::get_if<ResolvedFile>(&inside);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->content_type(), "application/octet-stream");  // named by the link
    // Taking the parts moves the descriptor out of the resolved file, and fd owns it from here on;
    // read_fd is only lent the number.
    auto [fd, meta] = std::move(*f).into_parts();
    EXPECT_EQ(read_fd(fd.get()), "hello");
    EXPECT_EQ(meta.st_size, 5);

    // A missing file is a successful resolution holding NotFound, so the outer result can be
    // dereferenced.
    EXPECT_TRUE(std::holds_alternative<NotFound>(*dots.resolve_uri("/missing")));
}

// Runs under both symlink policies, since child lookups must refuse the same names in either case.
// The root is passed to each call because the directory does not carry the policy itself.
TEST(SecureRoot, DirectoryOperations) {
    TempTree tree;
    for (auto policy : {fs::StaticPolicy{}, fs::StaticPolicy{.follow_symlinks = true}}) {
        const auto root = make_root(tree, policy);
        auto r = root.resolve(confine("/sub"));
        auto* dir = std::get_if<ResolvedDirectory>(&r);
        ASSERT_NE(dir, nullptr);

        const auto up = dir->resolve_child("..", root);
        ASSERT_EQ(denial(up), DenialReason::from_resolution(PathRejection::TraversalDenied));
        EXPECT_EQ(denial(up)->value(), 7);
        EXPECT_EQ(denial(up)->path_rejection(), PathRejection::TraversalDenied);
        EXPECT_EQ(denial(dir->resolve_child(".dot", root)), DenialReason::dotfile());
        // In this tree "index.html" is a directory, which shows that the kind comes from the file
        // system and not from the extension.
        EXPECT_TRUE(std::holds_alternative<ResolvedDirectory>(dir->resolve_child("index.html", root)));

        auto child = dir->resolve_child("inner.txt", root);
        auto* f = std::get_if<ResolvedFile>(&child);
        ASSERT_NE(f, nullptr);
        // The segments run from the root, not from the directory the child was looked up in.
        EXPECT_EQ(f->segments, (std::vector<std::string>{"sub", "inner.txt"}));
        EXPECT_EQ(f->content_type(), "text/plain; charset=utf-8");

        auto entries = dir->list(root, 4096);
        ASSERT_TRUE(entries.has_value());
        // The comparison includes order, so the listing must come back sorted by name. "up"
        // appears only when links are followed, and then as a non-directory.
        const fs::Listing expected_nofollow = {{"index.html", true}, {"inner.txt", false}};
        const fs::Listing expected_follow = {
            {"index.html", true}, {"inner.txt", false}, {"up", false}};
        EXPECT_EQ(*entries, policy.follow_symlinks ? expected_follow : expected_nofollow);
        // Reaching the entry limit shortens the listing without an error, so a caller cannot tell
        // from the result that more entries exist.
        auto one = dir->list(root, 1);
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->size(), 1u);
    }
}

// Everything that is not a servable file becomes an error here, including directories and
// NotFound, which plain resolution reports as values. The third argument is the head flag and the
// sixth the Range header.
TEST(SecureRoot, ResolveAndPlan) {
    TempTree tree;
    const auto root = make_root(tree, {});
    const auto none = std::nullopt;

    auto top = resolve_and_plan(root, confine("/"), false, none, none, none, none);
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error(), ResolveAndPlanError::is_directory());

    auto missing = resolve_and_plan(root, confine("/missing.txt"), false, none, none, none, none);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ResolveAndPlanError::not_found());

    auto dot = resolve_and_plan(root, confine("/.env", true), false, none, none, none, none);
    ASSERT_FALSE(dot.has_value());
    EXPECT_EQ(dot.error().kind(), ResolveAndPlanError::Kind::Denied);
    EXPECT_EQ(dot.error().denial(), DenialReason::dotfile());

    // Both ends of the range are inclusive: bytes 1 to 3 of "hello" are "ell", three bytes.
    auto ranged = resolve_and_plan(root, confine("/file.txt"), false, none, none, "bytes=1-3", none);
    ASSERT_TRUE(ranged.has_value());
    EXPECT_EQ(ranged->plan.status, 206);
    ASSERT_EQ(ranged->body.kind(), BodyKind::FileRange);
    EXPECT_EQ(ranged->body.range(), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
    auto bytes = ranged->body.read_all();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "ell");

    auto full = resolve_and_plan(root, confine("/file.txt"), false, none, none, none, none);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->plan.status, 200);
    EXPECT_EQ(full->body.kind(), BodyKind::FileFull);
    EXPECT_EQ(full->body.length(), 5u);

    // HEAD keeps the status that GET would have, 206 for this range, and only the body becomes
    // Empty.
    auto head = resolve_and_plan(root, confine("/file.txt"), true, none, none, "bytes=1-3", none);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->plan.status, 206);
    EXPECT_EQ(head->body.kind(), BodyKind::Empty);
}

// Plans are built by hand here, so ranges that do not fit the file reach into_body directly and
// its own check is what refuses them.
TEST(SecureRoot, IntoBodyChecksTheRangeAgainstTheFile) {
    TempTree tree;
    const auto root = make_root(tree, {});
    using PlanBody = static_files::response::PlanBody;
    auto plan_with = [](PlanBody body) {
        static_files::response::StaticResponsePlan plan;
        plan.body = std::move(body);
        return plan;
    };
    // Each call resolves afresh because into_body consumes the file. If the target is not a file,
    // std::get throws and ends the test.
    auto file = [&](std::string_view target) {
        auto r = root.resolve(confine(target));
        EXPECT_TRUE(std::holds_alternative<ResolvedFile>(r)) << target;
        return std::get<ResolvedFile>(std::move(r));
    };

    // The range's end must lie inside the five bytes.
    auto past = file("/file.txt").into_body(plan_with(PlanBody::FileRange{0, 5}));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), BodySourceError::InvalidRange);
    auto reversed = file("/file.txt").into_body(plan_with(PlanBody::FileRange{3, 2}));
    ASSERT_FALSE(reversed.has_value());
    auto last = file("/file.txt").into_body(plan_with(PlanBody::FileRange{4, 4}));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->length(), 1u);

    // An empty file served in full remains FileFull with length 0; Empty is reserved for a plan
    // that asks for no body, as in the last case.
    auto empty = file("/empty.txt").into_body(plan_with(PlanBody::FileFull{}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->kind(), BodyKind::FileFull);
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_EQ(empty->get_if<body::BodySource::FileFull>()->content_type,
              "text/plain; charset=utf-8");

    auto nothing = file("/file.txt").into_body(plan_with(PlanBody::Empty{}));
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->kind(), BodyKind::Empty);
}

}  // namespace
}  // namespace corvane::static_files::secure_root
