/*
 * Checks what a BodySource yields in each of its four forms: empty, bytes in memory, a whole file
 * and a range of a file. The fixture writes a fresh ten-byte file per test, its helpers wrap newly
 * opened descriptors in sources, and outcome turns each read into a string to compare. Offsets are
 * inclusive at both ends. Order matters for whole-file sources, since read_all goes on from where
 * the descriptor's last read stopped, while a range source seeks first. The remaining tests cover
 * files that shrink, system errors, descriptor ownership and the names of kinds and errors.
 */
#include "static_files/body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <variant>

using corvane::Bytes;
using corvane::IoErrorKind;
using corvane::UniqueFd;
using corvane::static_files::body::BodyKind;
using corvane::static_files::body::BodySource;
using corvane::static_files::body::BodySourceError;
namespace body = corvane::static_files::body;

namespace {

// Each digit equals its own offset, so an expected string shows which offsets were read: 3 to 5
// gives "345".
constexpr std::string_view kText = "0123456789";
constexpr std::string_view kType = "text/plain; charset=utf-8";

// A 10-byte file in a private temporary directory.
class BodyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/corvane-body-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/data.txt";
        UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), kText.data(), kText.size()),
                  static_cast<ssize_t>(kText.size()));
    }
    // The file goes first, since rmdir removes only an empty directory.
    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // Each call opens the file anew, so two sources in one test never share a read position.
    UniqueFd open_file() const { return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }
    // The length is what the source is told, not what the file has. Passing 0 lets the table treat
    // the ten-byte file as empty.
    BodySource full(std::uint64_t len = 10) const {
        return BodySource::FileFull{open_file(), len, kType};
    }
    BodySource range(std::uint64_t start, std::uint64_t end) const {
        return BodySource::FileRange{open_file(), start, end, 10, kType};
    }
    // Works through the path, so descriptors opened earlier see the shorter file too.
    void truncate_to(off_t len) const { ASSERT_EQ(::truncate(path_.c_str(), len), 0); }

    std::string dir_;
    std::string path_;
};

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// The bytes of a read, or its error as displayed prefixed with "error: ".
std::string outcome(const BodySource::ReadResult& r) {
    if (r) return text(*r);
    return "error: " + r.error().to_string();
}

TEST_F(BodyFile, ReadRangeTable) {
    // As an inclusive end this is the edge case: a length of end - start + 1 wraps to 0 when start
    // is 0.
    constexpr std::uint64_t kMax = UINT64_MAX;
    struct Case {
        const char* name;
        std::function<BodySource()> make;
        std::uint64_t start, end;
        std::string want;
    };
    const auto bytes = [] { return BodySource(BodySource::Bytes{Bytes::copy_from(kText)}); };
    // Offsets count from the start of the source. For range(2, 5), reading 1 to 2 means file
    // offsets 3 to 4, "34", while 1 to 4 would reach offset 6 and is refused. A reversed request
    // is empty in every form, even with offsets out of bounds. Bytes in memory cut an end that is
    // too far, files report it. Near the maximum, 2 + (kMax - 1) overflows at the start offset,
    // whereas 1 + (kMax - 1) still fits and only the end overflows, hence the different messages.
    const Case cases[] = {
        {"empty", [] { return BodySource(); }, 0, 0, ""},
        {"empty reversed", [] { return BodySource(); }, 5, 4, ""},
        {"bytes whole", bytes, 0, 9, "0123456789"},
        {"bytes past end is cut", bytes, 8, 20, "89"},
        {"bytes start at end", bytes, 10, 12, ""},
        {"bytes reversed", bytes, 5, 4, ""},
        {"bytes end max", bytes, 0, kMax, "error: end offset too large"},
        {"bytes reversed before end check", bytes, kMax, 4, ""},
        {"full whole", [&] { return full(); }, 0, 9, "0123456789"},
        {"full middle", [&] { return full(); }, 3, 5, "345"},
        {"full end past", [&] { return full(); }, 0, 10, "error: read end exceeds file length"},
        {"full start past", [&] { return full(); }, 10, 10,
         "error: read start exceeds file length"},
        {"full reversed", [&] { return full(); }, 5, 4, ""},
        {"full empty file reversed", [&] { return full(0); }, 5, 4, ""},
        {"full empty file", [&] { return full(0); }, 0, 0,
         "error: read start exceeds file length"},
        {"range whole", [&] { return range(2, 5); }, 0, 3, "2345"},
        {"range inner", [&] { return range(2, 5); }, 1, 2, "34"},
        {"range shifted past", [&] { return range(2, 5); }, 1, 4,
         "error: sub-range exceeds body range"},
        {"range too long", [&] { return range(2, 5); }, 0, 4,
         "error: sub-range exceeds body range"},
        {"range reversed", [&] { return range(2, 5); }, 5, 4, ""},
        {"range all offsets", [&] { return range(2, 5); }, 0, kMax, "error: invalid range"},
        {"range absolute overflow", [&] { return range(2, 5); }, kMax - 1, kMax,
         "error: absolute offset overflow"},
        {"range end overflow",
         [&] { return BodySource(BodySource::FileRange{open_file(), 1, kMax, kMax, kType}); },
         kMax - 1, kMax, "error: sub-range exceeds body range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no read position carries over.
        BodySource b = c.make();
        const auto r = b.read_range(c.start, c.end);
        EXPECT_EQ(outcome(r), c.want);
        // Refused arguments carry no system error code, which sets them apart from a read that
        // failed in the system.
        if (!r) {
            EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
            EXPECT_FALSE(r.error().is_os_error());
        }
    }
}

TEST_F(BodyFile, ReadAllKinds) {
    BodySource empty;
    EXPECT_EQ(outcome(empty.read_all()), "");
    BodySource bytes = BodySource::Bytes{Bytes::copy_from(kText)};
    EXPECT_EQ(outcome(bytes.read_all()), kText);
    EXPECT_EQ(outcome(bytes.read_all()), kText);  // a copy each time

    BodySource r = range(2, 5);
    EXPECT_EQ(outcome(r.read_all()), "2345");
    EXPECT_EQ(outcome(r.read_all()), "2345");  // seeks first, every time
}

TEST_F(BodyFile, FullReadAllContinuesFromThePosition) {
    BodySource b = full();
    EXPECT_EQ(outcome(b.read_all()), kText);
    EXPECT_EQ(outcome(b.read_all()), "");

    BodySource c = full();
    // The range read leaves the position at 5, so read_all returns only the rest.
    EXPECT_EQ(outcome(c.read_range(2, 4)), "234");
    EXPECT_EQ(outcome(c.read_all()), "56789");

    // Not limited to the length taken at resolution: a grown file is read to its end.
    BodySource d = full();
    {
        UniqueFd w(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(w.valid());
        ASSERT_EQ(::write(w.get(), "ab", 2), 2);
    }
    EXPECT_EQ(outcome(d.read_all()), "0123456789ab");
}

TEST_F(BodyFile, TruncatedAfterResolution) {
    // All three are opened before the file shrinks and keep the bounds they were given.
    BodySource f = full();
    BodySource r = range(2, 5);
    BodySource g = full();
    truncate_to(4);
    // A whole-file read_all stops at the end it finds: four bytes and no error.
    EXPECT_EQ(outcome(f.read_all()), "0123");

    // A range must deliver its exact length. Offsets 2 to 5 need four bytes, but only 2 and 3 are
    // left.
    const auto ra = r.read_all();
    ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(ra.error().to_string(), "unexpected end of file");

    // The request passes the check against the stored length of 10, then runs out of file after
    // four bytes.
    const auto rr = g.read_range(0, 9);
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST_F(BodyFile, SystemErrorsPassThrough) {
    // A directory opens for reading but fails every read with EISDIR.
    BodySource b = BodySource::FileFull{UniqueFd(::open(dir_.c_str(), O_RDONLY | O_CLOEXEC)), 10,
                                        kType};
    const auto r = b.read_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), EISDIR);
    EXPECT_EQ(r.error().to_string(), "Is a directory (os error 21)");

    // An offset beyond what the system can seek to.
    BodySource far = BodySource::FileRange{open_file(), UINT64_MAX - 1, UINT64_MAX - 1,
                                           UINT64_MAX, kType};
    // Only one byte is asked for, so the size is no obstacle; the offset does not fit a signed
    // off_t.
    const auto s = far.read_all();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().raw_os_error(), EINVAL);
}

TEST_F(BodyFile, DropClosesTheFile) {
    int fd = -1;
    {
        BodySource b = full();
        // Only the number is borrowed; the source still owns the descriptor. It lets the test ask
        // the system about it after the owner is gone.
        fd = std::get<BodySource::FileFull>(b.value).file.get();
        ASSERT_GE(fd, 0);
        BodySource moved = std::move(b);  // one owner: the move does not close it
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    errno = 0;
    // Nothing may open a file between the end of the block and this call, or the number could be
    // in use again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(BodyFile, KindLengthAndRange) {
    struct Case {
        BodySource body;
        BodyKind kind;
        const char* debug;
        const char* snake;
        std::uint64_t length;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    };
    // A range's length comes from its bounds, 5 - 2 + 1 = 4, not from the file's total of 10. Only
    // this kind reports a range; a whole file gives none.
    Case cases[] = {
        {BodySource(), BodyKind::Empty, "Empty", "empty", 0, std::nullopt},
        {BodySource::Bytes{Bytes::copy_from(kText)}, BodyKind::Bytes, "Bytes", "bytes", 10,
         std::nullopt},
        {full(), BodyKind::FileFull, "FileFull", "file_full", 10, std::nullopt},
        {range(2, 5), BodyKind::FileRange, "FileRange", "file_range", 4, std::pair{2ull, 5ull}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.body.kind(), c.kind);
        EXPECT_EQ(body::debug_name(c.body.kind()), c.debug);
        // Formatting a kind gives the debug name, not the snake-case one.
        EXPECT_EQ(fmt::format("{}", c.body.kind()), c.debug);
        EXPECT_EQ(body::snake_name(c.body.kind()), c.snake);
        EXPECT_EQ(c.body.length(), c.length);
        EXPECT_EQ(c.body.range(), c.range);
    }
}

TEST(BodySourceError, Messages) {
    EXPECT_EQ(body::message(BodySourceError::InvalidRange), "invalid byte range");
    EXPECT_EQ(fmt::format("{}", BodySourceError::AlreadyConsumed),
              "resolved file already consumed");
    // Pins the numeric values, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(BodySourceError::InvalidRange), 0);
    EXPECT_EQ(static_cast<int>(BodySourceError::AlreadyConsumed), 1);
}

}  // namespace
