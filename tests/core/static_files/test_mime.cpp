/*
 * Checks how a path is turned into a content type and the table that this rests on.
 * `mime_for_path` takes the last extension of the last path component, ignores ASCII case and
 * falls back to a generic binary type, while `MIME_MAP.get` wants the exact lower-case key and
 * returns nothing on a miss. One test goes through tricky paths, and the other two walk the whole
 * table to keep its keys and charset suffixes consistent.
 */
#include "static_files/mime.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mime = corvane::static_files::mime;

namespace {

// The answer expected when a path has no extension or one that the table does not hold.
constexpr std::string_view kOctet = "application/octet-stream";

TEST(Mime, PathCases) {
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // The NUL case passes its length of 7 explicitly. Built from the literal alone, the view would
    // stop at "x.ht" and the bytes after the NUL would go untested.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"INDEX.HTML", "text/html; charset=utf-8"},
        {"photo.JPEG", "image/jpeg"},
        {"docs/site/app.Mjs", "application/javascript; charset=utf-8"},
        {"archive.tar.gz", "application/gzip"},      // only the last extension counts
        {"styles/site.css", "text/css; charset=utf-8"},
        {"a/b/feed.xml/", "application/xml; charset=utf-8"},  // trailing slash
        {"a/./notes.md/.", "text/markdown; charset=utf-8"},   // "." is no component
        {"..hidden.svg", "image/svg+xml"},           // a leading dot among several
        {"cache.manifest", "text/cache-manifest"},
        {"font.woff2", "font/woff2"},
        {"README", kOctet},
        {".profile", kOctet},
        {"dir/.bashrc", kOctet},
        {".html", kOctet},                           // a dot-file, not an extension
        {"dir/.css", kOctet},
        {"name.", kOctet},                           // empty extension
        {"", kOctet},
        {"/", kOctet},
        {"a/..", kOctet},
        {"..", kOctet},
        {"docs.old/readme", kOctet},                 // a directory's dot does not count
        {"clip.mov", kOctet},
        {"photo.jfif", kOctet},
        {"sound.weba", kOctet},
        {"x.html ", kOctet},                          // no trimming
        {"x.ht\xC3\x9cML", kOctet},                   // non-ASCII capital is kept
        {"x.\xff\xfe", kOctet},                       // not UTF-8
        {"x.averyveryverylongextension", kOctet},
        {std::string_view("x.ht\0ml", 7), kOctet},
    };
    for (const auto& c : cases) {
        // The quotes in the message make an empty path or a trailing blank visible.
        EXPECT_EQ(mime::mime_for_path(c.path), c.type) << '"' << c.path << '"';
    }
}

TEST(Mime, EveryEntryIsFoundUnderItsOwnKeyInAnyCase) {
    // Adding or removing a table entry means changing this count too.
    EXPECT_EQ(mime::MIME_MAP.size(), 55u);
    std::set<std::string_view> seen;
    for (const auto& e : mime::MIME_MAP) {
        // `insert` reports false for a key already seen, so a duplicate extension fails here.
        EXPECT_TRUE(seen.insert(e.extension).second) << e.extension;
        EXPECT_EQ(mime::MIME_MAP.get(e.extension), e.content_type) << e.extension;
        std::string upper = "dir/FILE.";
        // Subtracting 32 turns 'a' into 'A'. Digits pass through, so "woff2" becomes "WOFF2".
        for (char c : e.extension) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        EXPECT_EQ(mime::mime_for_path(upper), e.content_type) << upper;
    }
    EXPECT_EQ(mime::MIME_MAP.get(""), std::nullopt);
    EXPECT_EQ(mime::MIME_MAP.get("HTML"), std::nullopt);  // the map itself is exact
    // A key must match in full: "html" being a prefix is not enough.
    EXPECT_EQ(mime::MIME_MAP.get("htmlx"), std::nullopt);
}

TEST(Mime, CharsetExactlyOnTheTextualTypes) {
    // Being text inside is not enough to be listed: svg is XML, yet its type is plain
    // "image/svg+xml".
    const std::set<std::string_view> with_charset = {
        "css", "csv", "htm", "html", "ini", "js", "json", "md", "mjs",
        "toml", "tsv", "txt", "xml", "yaml", "yml"};
    for (const auto& e : mime::MIME_MAP) {
        const bool has = e.content_type.find("; charset=utf-8") != std::string_view::npos;
        // Works in both directions: a listed extension without the charset fails, and so does an
        // unlisted one with it.
        EXPECT_EQ(has, with_charset.count(e.extension) == 1) << e.extension;
    }
    EXPECT_EQ(mime::mime_for_path("a.docx"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(mime::mime_for_path("a.tsv"), "text/tab-separated-values; charset=utf-8");
    EXPECT_EQ(mime::mime_for_path("a.zst"), "application/zstd");
}

}  // namespace
