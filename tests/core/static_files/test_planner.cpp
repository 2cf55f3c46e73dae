/*
 * Checks how the answer to a request for a static file is planned from the file's metadata, its
 * content type and four request headers, without opening a file. The main table runs
 * `plan_file_response` end to end and compares status, ordered headers and body kind with plans
 * put together by the small builders at the top. The other tests call the steps directly, for
 * inputs that the table does not reach: range parsing at the limits of 64 bits, conditional
 * headers with an entity tag but no date, and the text of the tag itself.
 */
#include "static_files/planner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace planner = corvane::static_files::planner;
using corvane::static_files::response::HeaderMapPlan;
using corvane::static_files::response::PlanBody;
using corvane::static_files::response::StaticResponsePlan;
using planner::FileMetadata;
using planner::FileTime;
using planner::RangeOutcome;

namespace {

using Opt = std::optional<std::string_view>;
// One constant serves both optional types here, the owning strings of the table and the views that
// the planner takes.
constexpr auto None = std::nullopt;

constexpr std::string_view kType = "text/plain; charset=utf-8";
// 10 bytes, modified 1994-11-06 08:49:37.5 UTC.
const FileMetadata kTen{10, FileTime{784111777, 500000000}};
// The length and the nanoseconds differ from kTen but the second is the same, so kLm still fits
// while kTag does not.
const FileMetadata kEmptyFile{0, FileTime{784111777, 0}};
// Without a modification time neither last-modified nor etag can be given.
const FileMetadata kNoTime{10, std::nullopt};
// Half a second before the epoch: -1 s plus 500,000,000 ns. The time is present but counts as
// unusable, so the plan looks like the one for kNoTime.
const FileMetadata kBeforeEpoch{10, FileTime{-1, 500000000}};

// Length, seconds and nanoseconds of kTen joined by dashes. The W/ prefix marks the tag as weak.
const std::string kTag = "W/\"10-784111777-500000000\"";
// An HTTP date has no fraction, so the half second of kTen is dropped. If-Modified-Since with this
// very date therefore has to count as not modified, although the file is 0.5 s newer.
const std::string kLm = "Sun, 06 Nov 1994 08:49:37 GMT";

// Expected headers of a 200 answer. The order of the pushes matters, because the table test
// compares headers by position. The validators are fixed to those of kTen, so any other file needs
// `validators` false or a list of its own.
HeaderMapPlan full(const FileMetadata& meta, bool validators = true) {
    HeaderMapPlan h;
    h.push("content-length", std::to_string(meta.len));
    h.push("content-type", kType);
    h.push("accept-ranges", "bytes");
    h.push("x-content-type-options", "nosniff");
    if (validators) {
        h.push("last-modified", kLm);
        h.push("etag", kTag);
    }
    return h;
}

// Expected headers of a 206 answer. Both ends are inclusive, and the total after the slash is
// fixed at 10, so this fits the ten-byte files only. content-range sits between accept-ranges and
// x-content-type-options, and moving it would break the comparison by position.
HeaderMapPlan partial(std::uint64_t start, std::uint64_t end, bool validators = true) {
    HeaderMapPlan h;
    // The + 1 comes from the inclusive end: bytes 7 to 9 are 3 bytes.
    h.push("content-length", std::to_string(end - start + 1));
    h.push("content-type", kType);
    h.push("accept-ranges", "bytes");
    h.push("content-range",
           "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/10");
    h.push("x-content-type-options", "nosniff");
    if (validators) {
        h.push("last-modified", kLm);
        h.push("etag", kTag);
    }
    return h;
}

HeaderMapPlan unsatisfiable(std::uint64_t len) {
    return {{"content-length", "0"},
            {"accept-ranges", "bytes"},
            {"content-range", "bytes */" + std::to_string(len)}};
}

// The etag comes before last-modified here, the reverse of a full answer. This object is built
// from kTag and kLm during start-up, in order of definition, so it has to stay below them.
const HeaderMapPlan kNotModified{{"etag", kTag}, {"last-modified", kLm}};

using OptText = std::optional<std::string>;

// The view points into the string of the caller, so that string must outlive the call that uses
// the view. An absent header stays distinct from one that is present but empty, a difference that
// the If-Range cases depend on.
Opt view(const OptText& s) { return s ? Opt(*s) : Opt(None); }

// One request and the plan it must lead to. Rows are filled by position, so a new field in the
// middle would shift the values of the rows below.
struct PlanCase {
    const char* name;
    bool head;
    FileMetadata meta;
    // None means that the header was not sent.
    OptText if_none_match, if_modified_since, range, if_range;
    StaticResponsePlan want;
};

std::vector<PlanCase> plan_cases() {
    // Used for HEAD requests and for 304 and 416 answers. HEAD changes nothing but the body:
    // status and headers stay as they would be for GET.
    const PlanBody empty = PlanBody::Empty{};
    const PlanBody whole = PlanBody::FileFull{};
    // Wraps the range so that it has the same type as the two bodies above. Both ends are
    // inclusive.
    auto part = [](std::uint64_t s, std::uint64_t e) { return PlanBody(PlanBody::FileRange{s, e}); };
    // Conditional headers are settled first, then the range. In "inm miss beats ims" the date
    // alone would give 304, but the mere presence of If-None-Match switches it off, so the answer
    // is 200. A suffix counts back from the end: "bytes=-3" on 10 bytes starts at 10 - 3 = 7, and
    // "bytes=-30" is clipped to start at 0. If-Range only decides between 206 and 200: with
    // "bytes=20-" the answer is 416 whether or not the tag matches.
    return {
        // Full answers.
        {"get", false, kTen, None, None, None, None, {full(kTen), 200, whole}},
        {"head", true, kTen, None, None, None, None, {full(kTen), 200, empty}},
        {"empty file", false, kEmptyFile, None, None, None, None,
         {[] {
              // Written out because `full` would add the tag of kTen. The body is still the whole
              // file, even at length 0.
              HeaderMapPlan h;
              h.push("content-length", "0");
              h.push("content-type", kType);
              h.push("accept-ranges", "bytes");
              h.push("x-content-type-options", "nosniff");
              h.push("last-modified", kLm);
              h.push("etag", "W/\"0-784111777-0\"");
              return h;
          }(),
          200, whole}},
        // If-None-Match (weak comparison, precedence over If-Modified-Since).
        {"inm star", false, kTen, "*", None, None, None, {kNotModified, 304, empty}},
        {"inm star padded", false, kTen, " \t* ", None, None, None, {kNotModified, 304, empty}},
        {"inm star head", true, kTen, "*", None, None, None, {kNotModified, 304, empty}},
        {"inm exact", false, kTen, kTag, None, None, None, {kNotModified, 304, empty}},
        {"inm strong form", false, kTen, "\"10-784111777-500000000\"", None, None, None,
         {kNotModified, 304, empty}},
        {"inm in list", false, kTen, "\"a\", ,W/\"10-784111777-500000000\" , \"b\"", None, None,
         None, {kNotModified, 304, empty}},
        {"inm lower-case w", false, kTen, "w/\"10-784111777-500000000\"", None, None, None,
         {full(kTen), 200, whole}},
        {"inm star inside list", false, kTen, "\"a\", *", None, None, None,
         {full(kTen), 200, whole}},
        {"inm unquoted", false, kTen, "10-784111777-500000000", None, None, None,
         {full(kTen), 200, whole}},
        {"inm miss beats ims", false, kTen, "\"nope\"", kLm, None, None,
         {full(kTen), 200, whole}},
        {"inm match beats bad ims", false, kTen, "*", "garbage", None, None,
         {kNotModified, 304, empty}},
        // If-Modified-Since on whole seconds.
        {"ims equal", false, kTen, None, kLm, None, None, {kNotModified, 304, empty}},
        {"ims later", false, kTen, None, "Sun, 06 Nov 1994 08:49:38 GMT", None, None,
         {kNotModified, 304, empty}},
        {"ims earlier", false, kTen, None, "Sun, 06 Nov 1994 08:49:36 GMT", None, None,
         {full(kTen), 200, whole}},
        {"ims rfc850", false, kTen, None, "Sunday, 06-Nov-94 08:49:37 GMT", None, None,
         {kNotModified, 304, empty}},
        {"ims asctime", false, kTen, None, "Sun Nov  6 08:49:37 1994", None, None,
         {kNotModified, 304, empty}},
        {"ims unparseable", false, kTen, None, "yesterday", None, None,
         {full(kTen), 200, whole}},
        {"ims padded", false, kTen, None, " Sun, 06 Nov 1994 08:49:37 GMT", None, None,
         {full(kTen), 200, whole}},
        // Conditional answers win over ranges.
        {"inm with range", false, kTen, "*", None, "bytes=0-1", None,
         {kNotModified, 304, empty}},
        // Ranges on a file of 10 bytes.
        {"range clipped", false, kTen, None, None, "bytes=0-99", None,
         {partial(0, 9), 206, part(0, 9)}},
        {"range middle", false, kTen, None, None, "bytes=2-5", None,
         {partial(2, 5), 206, part(2, 5)}},
        {"range open", false, kTen, None, None, "bytes=7-", None, {partial(7, 9), 206, part(7, 9)}},
        {"range suffix", false, kTen, None, None, "bytes=-3", None,
         {partial(7, 9), 206, part(7, 9)}},
        {"range long suffix", false, kTen, None, None, "bytes=-30", None,
         {partial(0, 9), 206, part(0, 9)}},
        {"range plus signs", false, kTen, None, None, "bytes=+2-+3", None,
         {partial(2, 3), 206, part(2, 3)}},
        {"range padded", false, kTen, None, None, "  bytes= 1-1 ", None,
         {partial(1, 1), 206, part(1, 1)}},
        {"range head", true, kTen, None, None, "bytes=0-3", None, {partial(0, 3), 206, empty}},
        {"range zero suffix", false, kTen, None, None, "bytes=-0", None,
         {full(kTen), 200, whole}},
        {"range upper unit", false, kTen, None, None, "BYTES=0-1", None,
         {full(kTen), 200, whole}},
        {"range space before =", false, kTen, None, None, "bytes =0-1", None,
         {full(kTen), 200, whole}},
        {"range two", false, kTen, None, None, "bytes=0-0,1-1", None, {full(kTen), 200, whole}},
        {"range trailing comma", false, kTen, None, None, "bytes=0-1,", None,
         {full(kTen), 200, whole}},
        {"range spaced dash", false, kTen, None, None, "bytes=1 - 2", None,
         {full(kTen), 200, whole}},
        {"range letters", false, kTen, None, None, "bytes=abc", None, {full(kTen), 200, whole}},
        {"range no dash", false, kTen, None, None, "bytes=5", None, {full(kTen), 200, whole}},
        {"range no start", false, kTen, None, None, "bytes=-", None, {full(kTen), 200, whole}},
        {"range double dash", false, kTen, None, None, "bytes=1-2-3", None,
         {full(kTen), 200, whole}},
        {"range overflow", false, kTen, None, None, "bytes=18446744073709551616-", None,
         {full(kTen), 200, whole}},
        {"range nothing after unit", false, kTen, None, None, "bytes=", None,
         {full(kTen), 200, whole}},
        {"range at length", false, kTen, None, None, "bytes=10-", None,
         {unsatisfiable(10), 416, empty}},
        {"range reversed", false, kTen, None, None, "bytes=5-4", None,
         {unsatisfiable(10), 416, empty}},
        {"range beyond", false, kTen, None, None, "bytes=10-20", None,
         {unsatisfiable(10), 416, empty}},
        {"range max u64", false, kTen, None, None, "bytes=18446744073709551615-", None,
         {unsatisfiable(10), 416, empty}},
        // Empty file: any single range is unsatisfiable, even a malformed one.
        {"empty range", false, kEmptyFile, None, None, "bytes=0-0", None,
         {unsatisfiable(0), 416, empty}},
        {"empty range letters", false, kEmptyFile, None, None, "bytes=abc", None,
         {unsatisfiable(0), 416, empty}},
        // If-Range.
        {"if-range tag", false, kTen, None, None, "bytes=0-1", kTag,
         {partial(0, 1), 206, part(0, 1)}},
        {"if-range strong form", false, kTen, None, None, "bytes=0-1", "\"10-784111777-500000000\"",
         {partial(0, 1), 206, part(0, 1)}},
        {"if-range tag list", false, kTen, None, None, "bytes=0-1", "\"x\", " + kTag,
         {partial(0, 1), 206, part(0, 1)}},
        {"if-range date", false, kTen, None, None, "bytes=0-1", kLm,
         {partial(0, 1), 206, part(0, 1)}},
        {"if-range blank", false, kTen, None, None, "bytes=0-1", " \t ",
         {partial(0, 1), 206, part(0, 1)}},
        {"if-range other tag", false, kTen, None, None, "bytes=0-1", "\"other\"",
         {full(kTen), 200, whole}},
        {"if-range other date", false, kTen, None, None, "bytes=0-1",
         "Sun, 06 Nov 1994 08:49:38 GMT", {full(kTen), 200, whole}},
        {"if-range junk", false, kTen, None, None, "bytes=0-1", "junk", {full(kTen), 200, whole}},
        {"if-range star", false, kTen, None, None, "bytes=0-1", "*", {full(kTen), 200, whole}},
        {"if-range unsatisfiable", false, kTen, None, None, "bytes=20-", kTag,
         {unsatisfiable(10), 416, empty}},
        {"if-range unsatisfiable miss", false, kTen, None, None, "bytes=20-", "\"other\"",
         {unsatisfiable(10), 416, empty}},
        {"if-range without range", false, kTen, None, None, None, "\"other\"",
         {full(kTen), 200, whole}},
        // No usable modification time: no validators at all.
        {"no time", false, kNoTime, None, None, None, None, {full(kNoTime, false), 200, whole}},
        {"no time inm star", false, kNoTime, "*", kLm, None, None,
         {full(kNoTime, false), 200, whole}},
        {"no time if-range tag", false, kNoTime, None, None, "bytes=0-1", kTag,
         {full(kNoTime, false), 200, whole}},
        {"no time if-range date", false, kNoTime, None, None, "bytes=0-1", kLm,
         {full(kNoTime, false), 200, whole}},
        {"no time if-range blank", false, kNoTime, None, None, "bytes=0-1", "",
         {partial(0, 1, false), 206, part(0, 1)}},
        {"before epoch", false, kBeforeEpoch, "*", None, None, None,
         {full(kBeforeEpoch, false), 200, whole}},
    };
}

TEST(Planner, PlanTable) {
    // The vector lives until the loop ends, so the views made from its strings stay valid during
    // each call.
    for (const auto& c : plan_cases()) {
        SCOPED_TRACE(c.name);
        const StaticResponsePlan got = planner::plan_file_response(
            c.head, c.meta, kType, view(c.if_none_match), view(c.if_modified_since), view(c.range),
            view(c.if_range));
        EXPECT_EQ(got.status, c.want.status);
        // Stops the test on a different count, since the loop below indexes both lists and would
        // otherwise read past the shorter one.
        ASSERT_EQ(got.headers.size(), c.want.headers.size());
        for (std::size_t i = 0; i < got.headers.size(); ++i) {
            EXPECT_EQ(got.headers[i].name, c.want.headers[i].name) << i;
            EXPECT_EQ(got.headers[i].value, c.want.headers[i].value) << i;
        }
        // Checked apart from the full comparison, so that a failure shows whether the kind of body
        // is wrong or just the bounds of its range.
        EXPECT_EQ(got.body.value.index(), c.want.body.value.index());
        EXPECT_TRUE(got.body == c.want.body);
    }
}

// Separates outcomes that look alike in a finished plan: an ignored header and one with several
// ranges both lead to a plain 200.
TEST(Planner, RangeOutcomes) {
    using R = RangeOutcome;
    struct Case {
        std::string_view value;
        std::uint64_t len;
        R want;
    };
    // The rows pin the order of the checks. A foreign unit is ignored even on an empty file, a
    // comma then means several ranges, a length of 0 is unsatisfiable next, and the numbers matter
    // only after that. With a length of UINT64_MAX the last byte is UINT64_MAX - 1, so an end of
    // 18446744073709551615 is clipped by one. One more, 18446744073709551616, does not fit 64 bits
    // and makes the header ignored. One plus sign before a number is accepted, two are not.
    const Case cases[] = {
        {"bytes=0-0", 1, R::Satisfiable{0, 0}},
        {"bytes=0-", 1, R::Satisfiable{0, 0}},
        {"bytes=-1", 1, R::Satisfiable{0, 0}},
        {"bytes=0-18446744073709551615", UINT64_MAX, R::Satisfiable{0, UINT64_MAX - 1}},
        {"bytes=-18446744073709551615", UINT64_MAX, R::Satisfiable{0, UINT64_MAX - 1}},
        {"bytes=1-0", 5, R::Unsatisfiable{}},
        {"bytes=0-0", 0, R::Unsatisfiable{}},
        {"bytes=-5", 0, R::Unsatisfiable{}},
        {"bytes=0-0,", 0, R::Multiple{}},  // several pieces count before the length
        {"bytes=,", 10, R::Multiple{}},
        {"bytes=0-1,2-3", 10, R::Multiple{}},
        {"items=0-1", 0, R::Ignored{}},
        {"bytes=", 10, R::Ignored{}},
        {"bytes=  ", 10, R::Ignored{}},
        {"bytes=0x1-2", 10, R::Ignored{}},
        {"bytes=1-+", 10, R::Ignored{}},
        {"bytes=++1-2", 10, R::Ignored{}},
        {"bytes=-+3", 10, R::Satisfiable{7, 9}},
        {"bytes=--3", 10, R::Ignored{}},
        {"bytes=1 -2", 10, R::Ignored{}},
        {"bytes=1- 2", 10, R::Ignored{}},
        {"bytes=0-18446744073709551616", 10, R::Ignored{}},
    };
    for (const auto& c : cases) {
        // The length belongs in the message because it changes the outcome: "bytes=0-0" is
        // satisfiable on 1 byte and unsatisfiable on 0.
        EXPECT_TRUE(planner::evaluate_range_header(c.value, c.len) == c.want)
            << c.value << " on " << c.len;
    }
}

// The arguments are the file's tag and date, then If-None-Match and If-Modified-Since. A result
// holds the headers of a 304 answer, and no result means that planning goes on. In the plan table
// the tag and the date come together or not at all, so a tag alone is tried here.
TEST(Planner, ConditionalHeadersWithoutLastModified) {
    // An entity tag alone still answers If-None-Match, with only the etag header.
    const auto got = planner::evaluate_conditional_headers(kTag, None, "*", None);
    // Guards the dereference below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (HeaderMapPlan{{"etag", std::string(kTag)}}));
    // ...but never If-Modified-Since.
    EXPECT_EQ(planner::evaluate_conditional_headers(kTag, None, None, kLm), std::nullopt);
    // A file date that cannot be parsed cannot be compared, so even a valid date from the client
    // gives no 304.
    EXPECT_EQ(planner::evaluate_conditional_headers(kTag, "not a date", None, kLm),
              std::nullopt);
}

// The tag changes with the length or the modification time, down to the nanosecond, and needs no
// look at the content.
TEST(Planner, GenerateEtag) {
    EXPECT_EQ(planner::generate_etag(FileMetadata{1234, FileTime{1, 500000000}}),
              "W/\"1234-1-500000000\"");
    // Numbers are not padded: 9 ns is written as "9", not as nine digits.
    EXPECT_EQ(planner::generate_etag(FileMetadata{3, FileTime{7, 9}}), "W/\"3-7-9\"");
    // The epoch itself is a usable time. Only times before it are refused.
    EXPECT_EQ(planner::generate_etag(FileMetadata{0, FileTime{0, 0}}), "W/\"0-0-0\"");
    // The largest values check that no part is cut short or turned negative on its way into the
    // text.
    EXPECT_EQ(planner::generate_etag(FileMetadata{UINT64_MAX, FileTime{INT64_MAX, 999999999}}),
              "W/\"18446744073709551615-9223372036854775807-999999999\"");
    // No tag is better than a partial one: without a usable time the result is empty, not a tag
    // made from the length alone.
    EXPECT_EQ(planner::generate_etag(kNoTime), std::nullopt);
    EXPECT_EQ(planner::generate_etag(kBeforeEpoch), std::nullopt);

    // The braces zero the fields that are not set below. The three values differ from each other,
    // so a mix-up of size, seconds and nanoseconds would show.
    struct stat st {};
    st.st_size = 42;
    st.st_mtim.tv_sec = 5;
    st.st_mtim.tv_nsec = 6;
    EXPECT_EQ(planner::generate_etag(st), "W/\"42-5-6\"");
    // The conversion has to keep the nanoseconds, or tags made from the metadata and from the stat
    // result would differ.
    EXPECT_EQ(FileMetadata::from_stat(st), (FileMetadata{42, FileTime{5, 6}}));
}

}  // namespace
