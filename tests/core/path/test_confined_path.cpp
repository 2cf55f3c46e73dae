/*
 * Runs request targets through ConfinedPath::parse and pins what comes out: the once-decoded path
 * and its components for an accepted target, or one reason for a refused one. The refused rows
 * also fix the order of the checks, from length and origin form through percent-decoding and UTF-8
 * to the components from left to right. The later tests call single stages directly: cutting the
 * query, decoding, normalising slashes, splitting, reserved names and component validation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "path/components.hpp"
#include "path/confined_path.hpp"
#include "path/decode.hpp"
#include "path/platform.hpp"
#include "path/request_target.hpp"

using namespace std::string_view_literals;

namespace {

using corvane::path::ConfinedPath;
using corvane::path::PathPolicy;
using corvane::path::PathRejection;
using R = PathRejection;
using Names = std::vector<std::string>;

// The first flag lets components that start with a dot through, the second refuses backslashes:
// /.env passes with kDotfiles and /a\b with kBackslash, while kStrict refuses both.
constexpr PathPolicy kStrict{false, true};
constexpr PathPolicy kDotfiles{true, true};
constexpr PathPolicy kBackslash{false, false};

std::string describe(const corvane::Result<ConfinedPath, PathRejection>& r) {
    if (r) return "ok";
    return std::string(corvane::path::code(r.error()));
}

// decoded is the path after one decoding, with slash runs kept; components has the empty pieces
// dropped. So //a///b/ stays as it is in decoded but gives a and b.
struct Accepted {
    std::string_view raw;
    PathPolicy policy;
    std::string_view decoded;
    Names components;
};

TEST(ConfinedPath, AcceptedTargets) {
    // Decoding comes before splitting, so the escaped slash in /a%2Fb makes two components. The
    // query is cut off before decoding, which is why y=%zz is accepted. /%2500 decodes once to
    // /%00 and keeps those three characters as its name.
    const Accepted cases[] = {
        {"/", kStrict, "/", {}},
        {"//", kStrict, "//", {}},
        {"/a", kStrict, "/a", {"a"}},
        {"//a///b/", kStrict, "//a///b/", {"a", "b"}},
        {"/a/b/c.txt?x=1&y=%zz", kStrict, "/a/b/c.txt", {"a", "b", "c.txt"}},
        {"/?", kStrict, "/", {}},
        {"/a%41", kStrict, "/aA", {"aA"}},
        {"/a%2Fb", kStrict, "/a/b", {"a", "b"}},
        {"/a%2fb", kStrict, "/a/b", {"a", "b"}},
        {"/docs/a%20b.txt", kStrict, "/docs/a b.txt", {"docs", "a b.txt"}},
        {"/caf%C3%A9", kStrict, "/caf\xC3\xA9", {"caf\xC3\xA9"}},
        {"/caf\xC3\xA9", kStrict, "/caf\xC3\xA9", {"caf\xC3\xA9"}},
        {"/%2500", kStrict, "/%00", {"%00"}},
        {"/%252F", kStrict, "/%2F", {"%2F"}},
        {"/a#frag", kStrict, "/a#frag", {"a#frag"}},
        {"/...", kDotfiles, "/...", {"..."}},
        {"/.env", kDotfiles, "/.env", {".env"}},
        {"/a\\b", kBackslash, "/a\\b", {"a\\b"}},
        {"/COM0/CON1/con%20/com10", kStrict, "/COM0/CON1/con /com10", {"COM0", "CON1", "con ", "com10"}},
        {"/a.", kStrict, "/a.", {"a."}},
    };
    for (const auto& c : cases) {
        auto r = ConfinedPath::parse(c.raw, c.policy);
        // A fatal assertion, since the lines below dereference r, which holds no path after a
        // refusal.
        ASSERT_TRUE(r) << c.raw << " -> " << describe(r);
        EXPECT_EQ(r->decoded_path(), c.decoded) << c.raw;
        EXPECT_EQ(r->components(), c.components) << c.raw;
        EXPECT_EQ(r->policy(), c.policy) << c.raw;
    }
}

struct Refused {
    // raw is a string_view, so a row with an embedded NUL needs the sv suffix: built from a plain
    // literal, the view would end at the NUL and the row would test /a, which is accepted.
    std::string_view raw;
    PathPolicy policy;
    PathRejection reason;
};

TEST(ConfinedPath, RefusedTargets) {
    // Several rows carry two faults to show which check speaks first, so moving a check changes
    // their reason. /%252E%252E decodes to %2E%2E, and that decoded again is .. and refused. For
    // /.%252E the name is .%2E: kStrict stops at the leading dot, whereas kDotfiles goes on to the
    // second decoding and reports traversal. A colon right after a single leading letter counts as
    // a prefix, as in /c:.txt, while /1:x and /ab:c get the stream reason.
    const Refused cases[] = {
        // origin form
        {"", kStrict, R::EmptyPath},
        {"a/b", kStrict, R::UnsupportedUriForm},
        {"*", kStrict, R::UnsupportedUriForm},
        {"http://host/a", kStrict, R::UnsupportedUriForm},
        {"/http://host/a", kStrict, R::UnsupportedUriForm},
        {"/a?next=http://evil/", kStrict, R::UnsupportedUriForm},
        {"/user@host/a", kStrict, R::UnsupportedUriForm},
        {"/a?mail=me@example.org", kStrict, R::UnsupportedUriForm},
        {"/a?x=%zz://", kStrict, R::UnsupportedUriForm},  // origin form before decoding
        // percent-decoding
        {"/%", kStrict, R::MalformedPercentEncoding},
        {"/a%4", kStrict, R::MalformedPercentEncoding},
        {"/a%4?x", kStrict, R::MalformedPercentEncoding},  // the query is not the rest of the escape
        {"/a%zz", kStrict, R::MalformedPercentEncoding},
        {"/a%4g", kStrict, R::MalformedPercentEncoding},
        {"/a%g4", kStrict, R::MalformedPercentEncoding},
        {"/%00", kStrict, R::NulByte},
        {"/%00%zz", kStrict, R::NulByte},                    // first bad escape decides
        {"/%zz%00", kStrict, R::MalformedPercentEncoding},
        {"/%C3%28%zz", kStrict, R::MalformedPercentEncoding},  // UTF-8 is checked last
        {"/%00%C3%28", kStrict, R::NulByte},
        {"/%C3%28", kStrict, R::InvalidUtf8},
        {"/%C0%AF", kStrict, R::InvalidUtf8},     // overlong "/"
        {"/%ED%A0%80", kStrict, R::InvalidUtf8},  // surrogate
        {"/\xFF", kStrict, R::InvalidUtf8},       // raw bytes are checked too
        // components
        {"/a\0b"sv, kStrict, R::NulByte},
        {"/..", kStrict, R::TraversalDenied},
        {"/a/../b", kStrict, R::TraversalDenied},
        {"/a/%2e%2e/b", kStrict, R::TraversalDenied},
        {"/a/%2E%2E", kDotfiles, R::TraversalDenied},
        {"/a/..%2Fb", kStrict, R::TraversalDenied},  // an escaped slash separates
        {"/.", kStrict, R::CurrentComponent},
        {"/a/./b", kDotfiles, R::CurrentComponent},
        {"/a%5Cb", kStrict, R::SeparatorAmbiguity},
        {"/a\\b", kStrict, R::SeparatorAmbiguity},
        {"/.env", kStrict, R::DotfileDenied},
        {"/a/.git/config", kStrict, R::DotfileDenied},
        {"/.con", kStrict, R::DotfileDenied},
        {"/%252E%252E", kStrict, R::TraversalDenied},  // second decoding
        {"/%252e", kStrict, R::CurrentComponent},
        {"/.%252E", kDotfiles, R::TraversalDenied},
        {"/.%252E", kStrict, R::DotfileDenied},  // the dotfile test comes first
        {"/C:", kStrict, R::WindowsPrefixDenied},
        {"/c:x", kStrict, R::WindowsPrefixDenied},
        {"/z:", kStrict, R::WindowsPrefixDenied},
        {"/ab:c", kStrict, R::WindowsAlternateStreamDenied},
        {"/1:x", kStrict, R::WindowsAlternateStreamDenied},
        {"/file.txt:stream", kStrict, R::WindowsAlternateStreamDenied},
        {"/con", kStrict, R::WindowsReservedNameDenied},
        {"/Con.txt", kStrict, R::WindowsReservedNameDenied},
        {"/nul.tar.gz", kStrict, R::WindowsReservedNameDenied},
        {"/COM1", kStrict, R::WindowsReservedNameDenied},
        {"/a/lpt9.log", kStrict, R::WindowsReservedNameDenied},
        // order across components: the first failing component decides
        {"/con/..", kStrict, R::WindowsReservedNameDenied},
        {"/../con", kStrict, R::TraversalDenied},
        // order within one component
        {"/..\\", kStrict, R::SeparatorAmbiguity},
        {"/.a\\b", kStrict, R::SeparatorAmbiguity},
        {"/.c:", kDotfiles, R::WindowsAlternateStreamDenied},
        {"/c:.txt", kStrict, R::WindowsPrefixDenied},
    };
    for (const auto& c : cases) {
        auto r = ConfinedPath::parse(c.raw, c.policy);
        // error() belongs to a refused result, so an accepted row is recorded and skipped; the
        // remaining rows still run.
        if (r) {
            ADD_FAILURE() << "accepted: " << c.raw;
            continue;
        }
        EXPECT_EQ(r.error(), c.reason)
            << c.raw << ": got " << corvane::path::code(r.error()) << ", want "
            << corvane::path::code(c.reason);
    }
}

TEST(ConfinedPath, LengthCountsTheWholeTarget) {
    // The limit is 8192 bytes: one slash plus 8191 letters passes, and one more letter makes 8193
    // and fails.
    const std::string exact = "/" + std::string(8191, 'a');
    auto ok = ConfinedPath::parse(exact, kStrict);
    ASSERT_TRUE(ok) << describe(ok);
    EXPECT_EQ(ok->components().size(), 1u);

    EXPECT_EQ(ConfinedPath::parse(exact + "a", kStrict).error(), R::PathTooLong);
    // The excess in the query alone is enough.
    const std::string with_query = "/a?" + std::string(8190, 'q');
    // Guards the test's own arithmetic: the 3 bytes of /a? plus 8190 give 8193, one over the
    // limit.
    ASSERT_EQ(with_query.size(), 8193u);
    EXPECT_EQ(ConfinedPath::parse(with_query, kStrict).error(), R::PathTooLong);
    // Length wins over every other fault.
    EXPECT_EQ(ConfinedPath::parse(std::string(9000, '@'), kStrict).error(), R::PathTooLong);
}

TEST(ConfinedPath, NeverReturnsAbsolutePath) {
    // Leading slash runs leave no component behind, so parse must accept these targets or give
    // some other reason, depending on the policy. The check after the loop adds a target that has
    // to be accepted, as the loop alone would also pass if parse refused everything.
    for (std::string_view raw : {"//etc/passwd", "/%2Fetc/passwd", "/%2F%2Fetc", "/C:/x", "/\\\\server\\share"}) {
        for (const auto& policy : {kStrict, kDotfiles, kBackslash, PathPolicy{true, false}}) {
            auto r = ConfinedPath::parse(raw, policy);
            if (!r) {
                EXPECT_NE(r.error(), R::AbsolutePath) << raw;
            }
        }
    }
    auto r = ConfinedPath::parse("/%2Fetc/passwd", kStrict);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->components(), (Names{"etc", "passwd"}));
}

TEST(ConfinedPath, ComponentsAreAlwaysSafeNames) {
    // Every accepted target yields names that a descriptor-relative walk can use as is.
    const std::string_view samples[] = {"/", "/a//b", "/a%2F%2Fb/", "/%2F", "/x/%252E%252E%252F",
                                        "/%C3%A9/%E2%82%AC", "/a?b", "/a%23b"};
    for (auto raw : samples) {
        for (const auto& policy : {kStrict, kDotfiles, kBackslash}) {
            auto r = ConfinedPath::parse(raw, policy);
            ASSERT_TRUE(r) << raw << " -> " << describe(r);
            EXPECT_EQ(r->decoded_path().front(), '/');
            for (const auto& c : r->components()) {
                EXPECT_FALSE(c.empty()) << raw;
                EXPECT_NE(c, ".") << raw;
                EXPECT_NE(c, "..") << raw;
                EXPECT_EQ(c.find('/'), std::string::npos) << raw;
                // The character overload matters: "\0" passed as a C string is empty and would be
                // found in every name.
                EXPECT_EQ(c.find('\0'), std::string::npos) << raw;
            }
        }
    }
}

namespace path = corvane::path;

TEST(OriginForm, PathPartIsASliceBeforeTheFirstQuestionMark) {
    const std::string_view raw = "/a/b?c?d";
    auto r = path::request_target::parse_origin_form(raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "/a/b");
    // Equal data pointers show that the result is a view into the caller's buffer and not a copy,
    // so it must not outlive that buffer.
    EXPECT_EQ(r->data(), raw.data());
}

TEST(PercentDecode, DecodesOncePerPass) {
    struct Case { std::string_view in, out; };
    // Output is not scanned again: %2541 becomes %41 and stops there. Hex digits work in both
    // letter cases, and + is not turned into a space.
    const Case cases[] = {
        {"", ""}, {"abc", "abc"}, {"%41%62", "Ab"}, {"%2541", "%41"}, {"%7e%7E", "~~"},
        {"a+b", "a+b"}, {"%e2%82%ac", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        auto r = path::decode::percent_decode(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.out);
    }
}

TEST(Normalize, SlashRuns) {
    struct Case { std::string_view in, out; };
    // Leading slashes go, inner runs shrink to one, and a trailing run leaves a single slash, so
    // //a///b/ becomes a/b/. Slashes alone become an empty string.
    const Case cases[] = {
        {"", ""}, {"/", ""}, {"///", ""}, {"/a", "a"}, {"//a///b/", "a/b/"},
        {"a/b", "a/b"}, {"/a//", "a/"}, {"a", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(path::components::normalize_path(c.in), c.out) << c.in;
    EXPECT_EQ(path::components::split_components("a/b/"), (Names{"a", "b"}));
    EXPECT_EQ(path::components::split_components("//x//"), (Names{"x"}));
    EXPECT_TRUE(path::components::split_components("").empty());
}

TEST(WindowsReservedName, Table) {
    struct Case { std::string_view name; bool reserved; };
    // The part before the first dot decides, in either letter case: nul.tar.gz is judged as nul,
    // x.con as x, and .con as an empty name. COM and LPT need exactly one digit, and 0 does not
    // count, so COM0 and COM10 are ordinary names.
    const Case cases[] = {
        {"CON", true}, {"con", true}, {"cOn.txt", true}, {"PRN", true}, {"aux.c", true},
        {"NUL", true}, {"nul.tar.gz", true}, {"COM1", true}, {"com9.x", true}, {"LPT1", true},
        {"lpt9.log", true},
        {"COM0", false}, {"LPT0", false}, {"COM10", false}, {"CON1", false}, {"CONX", false},
        {"con ", false}, {"CO", false}, {"", false}, {".con", false}, {"x.con", false},
        {"COM\xC2\xB9", false}, {"console", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path::platform::is_windows_reserved_name(c.name), c.reserved) << c.name;
    }
}

TEST(ValidateComponents, EmptyListPasses) {
    // The target / has no components, so an empty list must count as valid or the root could not
    // be requested.
    EXPECT_TRUE(path::components::validate_components({}, kStrict));
}

}  // namespace
