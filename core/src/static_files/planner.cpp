/*
 * Plans the answer to a file request in a fixed order of decisions. The metadata first yields an
 * entity tag and a Last-Modified text; with a tag, the conditional headers may end the work with a
 * 304. Otherwise a Range header is parsed and may give a 416, or a 206 if If-Range allows it. What
 * is left, including ranges that are ignored or list several parts, becomes a 200 for the whole
 * file. The plan carries offsets rather than file bytes, so reading is up to the caller.
 */
#include "static_files/planner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/decimal.hpp"
#include "util/http_date.hpp"
#include "util/whitespace.hpp"

namespace corvane::static_files::planner {

using static_files::response::HeaderMapPlan;
using static_files::response::PlanBody;
using static_files::response::StaticResponsePlan;

namespace {

std::string_view trim(std::string_view s) noexcept { return util::trim_white_space(s); }

std::string_view strip_weak(std::string_view tag) noexcept {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
}

// Uses the same condition as generate_etag, so a file has both validators or neither.
std::optional<std::string> last_modified_of(const FileMetadata& meta) {
    if (!meta.modified || meta.modified->seconds < 0) return std::nullopt;
    return util::http_date::format(meta.modified->seconds);
}

}  // namespace

FileMetadata FileMetadata::from_stat(const struct stat& st) noexcept {
    FileMetadata meta;
    // A negative size becomes 0, since the cast would turn it into a huge length.
    meta.len = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // With nanoseconds out of range the time stays absent, and the file gets neither a tag nor a
    // date. A negative tv_sec is kept here and filtered out where the validators are made.
    if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
        meta.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                 static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    }
    return meta;
}

// Example: 1234 bytes, modified at 1700000000 s and 5 ns, give W/"1234-1700000000-5". The
// nanoseconds let the tag change between two writes within one second, which the whole-second
// Last-Modified text cannot show.
std::optional<std::string> generate_etag(const FileMetadata& meta) {
    if (!meta.modified || meta.modified->seconds < 0) return std::nullopt;
    return fmt::format("W/\"{}-{}-{}\"", meta.len, meta.modified->seconds,
                       meta.modified->nanos);
}

std::optional<std::string> generate_etag(const struct stat& st) {
    return generate_etag(FileMetadata::from_stat(st));
}

bool evaluate_if_none_match(std::string_view header, std::string_view etag) {
    header = trim(header);
    // The star counts only as the whole value; inside a list it is compared like a tag.
    if (header == "*") return true;
    const std::string_view want = strip_weak(etag);
    while (true) {
        const auto comma = header.find(',');
        // Without a comma, npos makes substr take the rest of the value, so the last tag is still
        // tested before the loop ends.
        const std::string_view piece = trim(header.substr(0, comma));
        if (!piece.empty() && strip_weak(piece) == want) return true;
        if (comma == std::string_view::npos) return false;
        header.remove_prefix(comma + 1);
    }
}

std::optional<HeaderMapPlan> evaluate_conditional_headers(
    std::string_view etag, std::optional<std::string_view> last_modified,
    std::optional<std::string_view> if_none_match,
    std::optional<std::string_view> if_modified_since) {
    auto not_modified = [&] {
        HeaderMapPlan headers;
        headers.push("etag", etag);
        if (last_modified) headers.push("last-modified", *last_modified);
        return headers;
    };
    if (if_none_match) {
        if (evaluate_if_none_match(*if_none_match, etag)) return not_modified();
        // A tag list without a match settles the matter: If-Modified-Since is not consulted, even
        // if its date alone would give a 304.
        return std::nullopt;
    }
    if (!if_modified_since) return std::nullopt;
    const auto since = util::http_date::parse(*if_modified_since);
    if (!since || !last_modified) return std::nullopt;
    // Parsed back from its text so both sides are whole seconds.
    const auto modified = util::http_date::parse(*last_modified);
    // An equal time counts as unmodified.
    if (!modified || *modified > *since) return std::nullopt;
    return not_modified();
}

RangeOutcome evaluate_range_header(std::string_view header, std::uint64_t file_len) {
    using R = RangeOutcome;
    const std::string_view value = trim(header);
    constexpr std::string_view kUnit = "bytes=";
    if (value.size() <= kUnit.size() || value.substr(0, kUnit.size()) != kUnit)
        return R::Ignored{};
    const std::string_view set = value.substr(kUnit.size());
    // Tested before the length, so a list of ranges on an empty file is Multiple and ends in a
    // 200, not a 416.
    if (set.find(',') != std::string_view::npos) return R::Multiple{};
    // From here on file_len is at least 1, which keeps file_len - 1 below from wrapping.
    if (file_len == 0) return R::Unsatisfiable{};

    const std::string_view piece = trim(set);
    if (!piece.empty() && piece.front() == '-') {
        // Suffix form, the last n bytes: of 1000 bytes, -200 gives 800 to 999 and -5000 gives 0 to
        // 999. Zero is refused first, because file_len - 0 would start one past the last byte.
        const auto n = util::parse_unsigned_decimal(piece.substr(1));
        if (!n || *n == 0) return R::Ignored{};
        return R::Satisfiable{*n > file_len ? 0 : file_len - *n, file_len - 1};
    }
    const auto dash = piece.find('-');
    if (dash == std::string_view::npos) return R::Ignored{};
    const auto start = util::parse_unsigned_decimal(piece.substr(0, dash));
    if (!start) return R::Ignored{};
    const std::string_view rest = piece.substr(dash + 1);
    // Open form: of 1000 bytes, 900- gives 900 to 999, while 1000- starts past the end.
    if (rest.empty()) {
        if (*start < file_len) return R::Satisfiable{*start, file_len - 1};
        return R::Unsatisfiable{};
    }
    const auto end = util::parse_unsigned_decimal(rest);
    if (!end) return R::Ignored{};
    if (*start >= file_len || *start > *end) return R::Unsatisfiable{};
    // The start is already known to lie in the file, so only the end needs clamping: 900-4999 of
    // 1000 bytes becomes 900 to 999.
    return R::Satisfiable{*start, std::min(*end, file_len - 1)};
}

bool evaluate_if_range(std::string_view header, std::optional<std::string_view> etag,
                       std::optional<std::string_view> last_modified) {
    const std::string_view value = trim(header);
    // An empty value counts as absent and lets the range through.
    if (value.empty()) return true;
    // A leading quote or W/ marks an entity tag; anything else is read as a date.
    if (value.front() == '"' || value.substr(0, 2) == "W/") {
        return etag && evaluate_if_none_match(value, *etag);
    }
    if (!last_modified) return false;
    const auto date = util::http_date::parse(value);
    const auto modified = util::http_date::parse(*last_modified);
    // The dates must be equal, whereas If-Modified-Since also accepts a later one: the client's
    // partial copy has to come from this very state of the file.
    return date && modified && *date == *modified;
}

StaticResponsePlan plan_file_response(bool is_head, const FileMetadata& meta,
                                      std::string_view content_type,
                                      std::optional<std::string_view> if_none_match,
                                      std::optional<std::string_view> if_modified_since,
                                      std::optional<std::string_view> range,
                                      std::optional<std::string_view> if_range) {
    const std::optional<std::string> etag = generate_etag(meta);
    const std::optional<std::string> last_modified = last_modified_of(meta);
    std::optional<std::string_view> last_modified_view;
    if (last_modified) last_modified_view = *last_modified;

    // Without a tag neither conditional header is looked at, so even a star in If-None-Match gives
    // no 304.
    if (etag) {
        if (auto headers = evaluate_conditional_headers(*etag, last_modified_view,
                                                        if_none_match, if_modified_since)) {
            return StaticResponsePlan{std::move(*headers), 304, PlanBody::Empty{}};
        }
    }

    auto validators = [&](HeaderMapPlan& headers) {
        if (last_modified) headers.push("last-modified", *last_modified);
        if (etag) headers.push("etag", *etag);
    };

    if (range) {
        const RangeOutcome outcome = evaluate_range_header(*range, meta.len);
        if (outcome.is<RangeOutcome::Unsatisfiable>()) {
            HeaderMapPlan headers;
            headers.push("content-length", "0");
            headers.push("accept-ranges", "bytes");
            headers.push("content-range", fmt::format("bytes */{}", meta.len));
            return StaticResponsePlan{std::move(headers), 416, PlanBody::Empty{}};
        }
        // Ignored and Multiple match neither test, and a failed If-Range leaves this block too, so
        // all three fall through to the 200 below.
        if (const auto* r = outcome.get_if<RangeOutcome::Satisfiable>()) {
            std::optional<std::string_view> etag_view;
            if (etag) etag_view = *etag;
            if (!if_range || evaluate_if_range(*if_range, etag_view, last_modified_view)) {
                HeaderMapPlan headers;
                // Both ends are inclusive, so 900 to 999 is 100 bytes. The sum cannot wrap, as end
                // is below meta.len.
                headers.push("content-length", fmt::format("{}", r->end - r->start + 1));
                headers.push("content-type", content_type);
                headers.push("accept-ranges", "bytes");
                headers.push("content-range",
                             fmt::format("bytes {}-{}/{}", r->start, r->end, meta.len));
                headers.push("x-content-type-options", "nosniff");
                validators(headers);
                PlanBody body = is_head ? PlanBody(PlanBody::Empty{})
                                        : PlanBody(PlanBody::FileRange{r->start, r->end});
                return StaticResponsePlan{std::move(headers), 206, std::move(body)};
            }
        }
    }

    HeaderMapPlan headers;
    headers.push("content-length", fmt::format("{}", meta.len));
    headers.push("content-type", content_type);
    headers.push("accept-ranges", "bytes");
    headers.push("x-content-type-options", "nosniff");
    validators(headers);
    // HEAD keeps the headers of the matching GET, full content-length included, and drops only the
    // body.
    PlanBody body = is_head ? PlanBody(PlanBody::Empty{}) : PlanBody(PlanBody::FileFull{});
    return StaticResponsePlan{std::move(headers), 200, std::move(body)};
}

StaticResponsePlan plan_file_response(bool is_head, const struct stat& st,
                                      std::string_view content_type,
                                      std::optional<std::string_view> if_none_match,
                                      std::optional<std::string_view> if_modified_since,
                                      std::optional<std::string_view> range,
                                      std::optional<std::string_view> if_range) {
    return plan_file_response(is_head, FileMetadata::from_stat(st), content_type,
                              if_none_match, if_modified_since, range, if_range);
}

}  // namespace corvane::static_files::planner
