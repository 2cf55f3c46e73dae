/*
 * Calls the static-file request handler directly, with no socket, against a real directory tree in
 * a temporary place. The Server fixture writes the tree and makes the serving state, call() turns
 * a method, target and headers into an answer, and body() takes the bytes out of that answer for
 * comparison. A file body keeps a stream permit while it lives, so where the limit is tight, the
 * order in which answers are read or dropped decides what the next request gets. Event capture has
 * to be in place before the requests it is meant to see.
 */
#include "static_files/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "static_files/config.hpp"
#include "engine/request_head.hpp"
#include "fixture.hpp"
#include "static_files/planner.hpp"

namespace service = corvane::static_files::service;
namespace ts = corvane::testing_static;
using corvane::http::wire::Field;
using corvane::engine::RequestHead;
using corvane::http::wire::Response;
using corvane::ops::EventKind;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Members are destroyed in reverse order, so the directory outlives the state that serves from it
// and the runtime that drains its bodies.
struct Server {
    ts::TempDir dir;
    corvane::runtime::Runtime rt = ts::make_runtime();
    std::shared_ptr<const corvane::static_files::config::ServeState> state;

    // Builds the whole tree before the state. The default of 32 streams leaves room for tests that
    // hold several answers at once; passing 1 makes a second file body run into the limit.
    explicit Server(corvane::fs::StaticPolicy policy = {}, std::uint64_t streams = 32) {
        dir.write("www/file.txt", "hello world");
        dir.write("www/.env", "secret");
        dir.write("www/site/index.html", "<p>home</p>");
        // A directory takes the name of the index file, so /sub/ finds an index that can't be sent
        // as a file, and the table expects a 500.
        dir.mkdir("www/sub/index.html");
        dir.write("www/docs/a b.txt", "a");
        dir.mkdir("www/docs/inner");
        dir.write("outside.txt", "x");
        // A relative link target is resolved from the directory that holds the link, so this one
        // reaches www/file.txt, while ../outside.txt below climbs out of the root.
        std::filesystem::create_symlink("file.txt", root() / "link");
        std::filesystem::create_symlink("../outside.txt", root() / "escape");
        EXPECT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
        auto cfg = std::make_shared<corvane::static_files::config::ServeConfig>(
            corvane::static_files::config::ServeConfig::defaults());
        cfg->root = root();
        cfg->policy = policy;
        cfg->limits.max_file_streams = streams;
        auto made = corvane::static_files::config::ServeState::create(cfg);
        EXPECT_TRUE(made.has_value());
        if (made) state = std::move(*made);
    }

    std::filesystem::path root() const { return dir.path() / "www"; }

    // Headers are appended in list order, repeats included, which lets a case give content-length
    // twice and see which value counts.
    Response call(std::string_view method, std::string_view target, const Headers& headers = {}) {
        RequestHead head;
        head.reset(method, target, corvane::engine::HttpVersion::Http11);
        for (const auto& [n, v] : headers) head.mutable_headers().append(n, v);
        return service::handle_request_with_metadata(head, *state);
    }

    // The body's text: in-memory, drained from a stream, or "" for none. Taken out of
    // the answer, as the engine lets go of a body once it is sent (a small file's bytes
    // keep their permit until then).
    std::string body(Response& r) {
        // The taken body is destroyed on return. With a limit of one stream, that is what lets the
        // next request for a file succeed.
        auto taken = std::exchange(r.body, {});
        if (auto* b = std::get_if<corvane::Bytes>(&taken)) return b->to_string();
        if (auto* s = std::get_if<std::shared_ptr<corvane::engine::StreamBody>>(&taken)) {
            auto d = ts::drain(rt, *s);
            EXPECT_FALSE(d.error.has_value());
            return d.data;
        }
        return "";
    }

    // Stats the file at the moment of the call, so it has to be called after a change to get the
    // new tag. It uses the service's own tag function and therefore checks that an answer matches
    // the current file, not how a tag is spelled.
    std::string etag_of(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(::stat((root() / rel).c_str(), &st), 0);
        return *service::generate_etag(st);
    }
};

std::vector<std::string> names(const Response& r) {
    std::vector<std::string> out;
    for (const auto& f : r.fields) out.push_back(f.name);
    return out;
}

// The marker keeps a missing header apart from one sent with an empty value.
std::string header(const Response& r, std::string_view name) {
    const auto* v = r.find(name);
    return v ? *v : "<absent>";
}

}  // namespace

// Some rows could fail in more than one way and show which check wins: POST to /nope gives 405 and
// not 404, so the method is judged before the path. An error's length is that of its short text,
// such as 14 for "403 Forbidden" and its newline.
TEST(StaticService, DecisionsTable) {
    Server s;
    struct Case {
        const char* method;
        const char* target;
        Headers headers;
        std::uint16_t status;
        const char* length;  // content-length sent
    };
    // Both file.txt and site/index.html are 11 bytes long, so a length of 11 doesn't tell which
    // was served; WholeFileAnswer compares the content.
    const std::vector<Case> cases = {
        {"POST", "/nope", {}, 405, "23"},
        {"PUT", "/file.txt", {}, 405, "23"},
        {"get", "/file.txt", {}, 405, "23"},
        {"GET", "http://example.com/file.txt", {}, 400, "16"},
        {"GET", "/file.txt", {{"content-length", "0"}}, 200, "11"},
        {"GET", "/file.txt", {{"content-length", "1"}}, 413, "22"},
        {"GET", "/file.txt", {{"transfer-encoding", "chunked"}}, 400, "16"},
        {"GET", "/file.txt", {{"content-length", "0\x80"}}, 400, "16"},
        // Only the first value of a header counts.
        {"GET", "/file.txt", {{"content-length", "0"}, {"content-length", "5"}}, 200, "11"},
        {"GET", "/a/../file.txt", {}, 403, "14"},
        {"GET", "/%zz", {}, 400, "16"},
        {"GET", "/.env", {}, 403, "14"},
        {"GET", "/missing.txt", {}, 404, "14"},
        {"GET", "/fifo", {}, 404, "14"},
        {"GET", "/link", {}, 403, "14"},
        {"GET", "/docs", {}, 403, "14"},  // no index.html, listing off
        {"GET", "/sub/", {}, 500, "26"},  // index.html is a directory
        {"GET", "/site", {}, 200, "11"},
        {"GET", "/site/?q=1", {}, 200, "11"},
        {"GET", "/file.txt?x=%zz", {}, 200, "11"},
    };
    for (const auto& c : cases) {
        for (bool head : {false, true}) {
            // Just the rows with an exact GET turn into HEAD on the second pass; "get", POST and
            // PUT run twice as they are. HEAD is thus held to the status and content-length of its
            // GET.
            const std::string method = head && std::string_view(c.method) == "GET" ? "HEAD" : c.method;
            SCOPED_TRACE(method + " " + c.target);
            auto r = s.call(method, c.target, c.headers);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(header(r, "content-length"), c.length);
            EXPECT_EQ(r.fields.back().name, "content-length");
            if (method == "HEAD") {
                // The 500 answer keeps its text; the engine sends no body for HEAD.
                EXPECT_EQ(r.body_is_empty(), c.status != 500);
            } else {
                EXPECT_EQ(s.body(r).size(), std::stoul(c.length));
            }
            if (c.status == 405) {
                EXPECT_EQ(header(r, "allow"), "GET, HEAD");
            } else {
                EXPECT_EQ(r.find("allow"), nullptr);
            }
        }
    }
}

TEST(StaticService, WholeFileAnswer) {
    Server s;
    auto r = s.call("GET", "/file.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(names(r), (std::vector<std::string>{"content-type", "x-content-type-options",
                                                  "accept-ranges", "last-modified", "etag",
                                                  "content-length"}));
    EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(r, "etag"), s.etag_of("file.txt"));
    EXPECT_EQ(s.body(r), "hello world");
    // HEAD: the plan's headers, same values, nothing streamed.
    auto h = s.call("HEAD", "/file.txt");
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body_is_empty());
    EXPECT_EQ(header(h, "etag"), header(r, "etag"));
    EXPECT_EQ(header(h, "last-modified"), header(r, "last-modified"));
    EXPECT_EQ(header(h, "content-length"), "11");
    // The index file is typed by its own name.
    auto site = s.call("GET", "/site");
    EXPECT_EQ(header(site, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(s.body(site), "<p>home</p>");
}

TEST(StaticService, RangesConditionalsAndPermits) {
    // With a single permit, an undrained file body blocks the next one. The s.body() calls below
    // therefore free the permit as well as check the text.
    Server s({}, 1);
    const std::string tag = s.etag_of("file.txt");

    // Both ends of a range are inclusive, so 0-0 asks for one byte.
    auto r = s.call("GET", "/file.txt", {{"range", "bytes=0-0"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(header(r, "content-range"), "bytes 0-0/11");
    EXPECT_EQ(header(r, "content-length"), "1");
    EXPECT_EQ(s.body(r), "h");

    // The 11 bytes have offsets 0 to 10, so a range starting at 50 has nothing to deliver. This
    // answer is not drained, yet the whole-file request after it succeeds, so a 416 holds no
    // permit.
    auto unsat = s.call("GET", "/file.txt", {{"range", "bytes=50-60"}});
    EXPECT_EQ(unsat.status, 416);
    EXPECT_EQ(header(unsat, "content-range"), "bytes */11");

    // A header byte above 0x7E: answered as if the header were absent.
    auto ignored = s.call("GET", "/file.txt", {{"range", "bytes=0-0\xC3\xA9"}});
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(s.body(ignored), "hello world");

    // The one permit held by an unfinished body.
    auto held = s.call("GET", "/file.txt");
    // Stops the test if the first body isn't granted, since the 503 answers below prove something
    // only while held owns the permit.
    ASSERT_EQ(held.status, 200);
    auto busy = s.call("GET", "/file.txt", {{"range", "bytes=0-0"}});
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(s.call("GET", "/file.txt").status, 503);
    // Answers without a file body need no permit.
    EXPECT_EQ(s.call("HEAD", "/file.txt", {{"range", "bytes=0-0"}}).status, 206);
    EXPECT_EQ(s.call("HEAD", "/file.txt").status, 200);
    auto not_modified = s.call("GET", "/file.txt", {{"if-none-match", tag}});
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_EQ(not_modified.find("content-length"), nullptr);
    EXPECT_TRUE(not_modified.body_is_empty());
    // The permit comes back with the body.
    held = Response{};
    EXPECT_EQ(s.call("GET", "/file.txt").status, 200);
}

TEST(StaticService, RepeatedRequestsSeeTheFileAsItIsNow) {
    Server s;
    auto first = s.call("GET", "/file.txt");
    EXPECT_EQ(s.body(first), "hello world");

    // Answers of one file held at once, a range among them: each gets its own bytes.
    auto a = s.call("GET", "/file.txt");
    auto b = s.call("GET", "/file.txt");
    auto part = s.call("GET", "/file.txt", {{"range", "bytes=6-10"}});
    // Offsets 6 to 10 are the last five bytes. The bodies are read in the reverse of the order
    // they were requested, so a read position shared between answers would show.
    EXPECT_EQ(s.body(part), "world");
    EXPECT_EQ(s.body(b), "hello world");
    EXPECT_EQ(s.body(a), "hello world");

    // Rewritten in place, then replaced by a new file: length, validators and bytes
    // follow each change.
    s.dir.write("www/file.txt", "rewritten");
    auto rewritten = s.call("GET", "/file.txt");
    EXPECT_EQ(header(rewritten, "content-length"), "9");
    EXPECT_EQ(header(rewritten, "etag"), s.etag_of("file.txt"));
    EXPECT_EQ(s.body(rewritten), "rewritten");
    s.dir.write("www/file.new", "replacement!");
    // The rename puts a different file under the old name, so an answer taken from a handle kept
    // open on the earlier file would still show the old 9 bytes.
    std::filesystem::rename(s.root() / "file.new", s.root() / "file.txt");
    auto replaced = s.call("GET", "/file.txt");
    EXPECT_EQ(header(replaced, "content-length"), "12");
    EXPECT_EQ(s.body(replaced), "replacement!");
    std::filesystem::remove(s.root() / "file.txt");
    EXPECT_EQ(s.call("GET", "/file.txt").status, 404);
}

TEST(StaticService, SmallFileChangedBetweenRequestsIsServedAsItIsNow) {
    // Each step changes the file between two answers; the second must be the file as
    // it is then, whatever the thread kept from the first.
    Server s;
    // The body is the full text expected after the change, error texts included, and its size is
    // also the expected content-length.
    struct Step {
        const char* name;
        std::function<void(Server&)> change;
        std::uint16_t status;
        std::string body;
    };
    // Writes under another name and renames over file.txt, so the path leads to a new file and not
    // to the old one with new content.
    const auto write_new = [](Server& srv, const std::string& data) {
        srv.dir.write("www/file.new", data);
        std::filesystem::rename(srv.root() / "file.new", srv.root() / "file.txt");
    };
    // The steps build on one another, so their order matters: 11 bytes are cut to 5, grown back to
    // 11, then rewritten at the same length, where a check of size alone would miss the change.
    const std::vector<Step> steps = {
        {"unchanged", [](Server&) {}, 200, "hello world"},
        {"truncated", [](Server& srv) { std::filesystem::resize_file(srv.root() / "file.txt", 5); },
         200, "hello"},
        {"grown in place", [](Server& srv) { srv.dir.write("www/file.txt", "hello again"); }, 200,
         "hello again"},
        {"same length rewritten", [](Server& srv) { srv.dir.write("www/file.txt", "HELLO AGAIN"); },
         200, "HELLO AGAIN"},
        {"replaced by rename, same length",
         [&](Server& srv) { write_new(srv, "hello_again"); }, 200, "hello_again"},
        {"truncated to nothing",
         [](Server& srv) { std::filesystem::resize_file(srv.root() / "file.txt", 0); }, 200, ""},
        {"replaced by a link",
         [](Server& srv) {
             std::filesystem::remove(srv.root() / "file.txt");
             std::filesystem::create_symlink("site/index.html", srv.root() / "file.txt");
         },
         403, "403 Forbidden\n"},
        {"a file again", [&](Server& srv) { std::filesystem::remove(srv.root() / "file.txt");
                                            write_new(srv, "back"); },
         200, "back"},
        {"replaced by a fifo",
         [](Server& srv) {
             std::filesystem::remove(srv.root() / "file.txt");
             // A fatal assertion in a lambda leaves just the lambda, so on failure the loop still
             // goes on to request the file.
             ASSERT_EQ(::mkfifo((srv.root() / "file.txt").c_str(), 0600), 0);
         },
         404, "404 Not Found\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Gives the service a chance to keep something of the file as it was. The status is not
        // checked, because after the link step this first answer is a 403.
        auto before = s.call("GET", "/file.txt");
        (void)s.body(before);
        step.change(s);
        auto r = s.call("GET", "/file.txt");
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(header(r, "content-length"), std::to_string(step.body.size()));
        if (r.status == 200) {
            EXPECT_EQ(header(r, "etag"), s.etag_of("file.txt"));
        }
        EXPECT_EQ(s.body(r), step.body);
    }
}

TEST(StaticService, ListingAndItsLinks) {
    Server s({.directory_listing = true});
    auto slash = s.call("GET", "/docs/");
    EXPECT_EQ(slash.status, 200);
    const std::string page = s.body(slash);
    // The space is escaped in the address but plain in the text, and a directory gets a slash in
    // both. Matching two lines as one string also fixes their order.
    EXPECT_NE(page.find("<li><a href=\"a%20b.txt\">a b.txt</a></li>\n"
                        "<li><a href=\"inner/\">inner/</a></li>\n"),
              std::string::npos)
        << page;
    // Without the trailing slash the links still lead inside /docs.
    auto bare = s.call("GET", "/docs");
    // A browser resolves a relative link from the last slash of the page's address, so from /docs
    // a bare "a%20b.txt" would lead to /a%20b.txt. The docs/ prefix keeps it inside.
    EXPECT_NE(s.body(bare).find("<li><a href=\"docs/a%20b.txt\">a b.txt</a></li>\n"
                                "<li><a href=\"docs/inner/\">inner/</a></li>\n"),
              std::string::npos);
    auto head = s.call("HEAD", "/docs/");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.find("content-length"), nullptr);
    // The root is listed too; its index-less directory tree is not hidden.
    EXPECT_EQ(s.call("GET", "/").status, 200);
}

TEST(StaticService, EventsOfResolution) {
    {
        Server s;
        ts::CapturedEvents events;
        EXPECT_EQ(s.call("GET", "/dir/missing%20file.txt?q=1").status, 404);
        EXPECT_EQ(s.call("GET", "/link").status, 403);
        EXPECT_EQ(s.call("GET", "/.env").status, 403);        // the path check: silent
        EXPECT_EQ(s.call("POST", "/file.txt").status, 405);   // silent
        const auto got = events.events();
        // Four requests leave two events. The count is asserted, not just expected, because the
        // lines below index into the list.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].kind, EventKind::FileNotFound);
        EXPECT_EQ(got[0].level, 0);
        EXPECT_EQ(got[0].message, "file not found");
        ASSERT_EQ(got[0].fields.size(), 1u);
        EXPECT_EQ(got[0].fields[0].key, "path");
        // The event carries the last segment of the path, still percent-encoded and without /dir/
        // or the query.
        EXPECT_EQ(std::get<corvane::ops::Field::Text>(got[0].fields[0].value).value,
                  "missing%20file.txt");
        EXPECT_EQ(got[1].kind, EventKind::SymlinkDenied);
        EXPECT_EQ(got[1].level, 0);
        EXPECT_EQ(got[1].message, "access denied");
    }
    {
        Server s({.follow_symlinks = true});
        ts::CapturedEvents events;
        // Following links doesn't lift the limit of the root: escape leads to outside.txt and
        // stays refused, while link ends inside www and is served without an event.
        EXPECT_EQ(s.call("GET", "/escape").status, 403);
        auto inside = s.call("GET", "/link");
        EXPECT_EQ(inside.status, 200);
        EXPECT_EQ(s.body(inside), "hello world");
        const auto got = events.events();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, EventKind::RootEscapeDenied);
        EXPECT_EQ(got[0].level, 2);
    }
}

TEST(StaticService, MapRejection) {
    using corvane::path::PathRejection;
    for (std::uint8_t i = 0; i < corvane::path::kPathRejectionCount; ++i) {
        const auto r = service::map_rejection(static_cast<PathRejection>(i), true);
        // Codes 0 to 5 map to 400 and the rest to 403, so the test depends on the order of the
        // enumerators: a new one among the first six shifts the boundary. The index is printed as
        // an int because a uint8_t would come out as a character.
        EXPECT_EQ(r.status, i <= 5 ? 400 : 403) << int(i);
        EXPECT_TRUE(r.body_is_empty());
    }
}
