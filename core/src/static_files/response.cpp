/*
 * Builds the engine responses for served files, directory pages, errors and planned answers
 * without a body. Errors, listings, planned answers and byte ranges collect their fields in a
 * HeaderBlock and pass through finish, which normalises them and attaches the body. Whole-file
 * answers skip that step and write the fields directly, so their set and order are kept by hand. A
 * body is either bytes in memory or a stream that takes over the descriptor and the permit. The
 * last Last-Modified text is cached per thread.
 */
#include "static_files/response.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ops/ops.hpp"
#include "http/canonical.hpp"
#include "http/header_block.hpp"
#include "util/bytes.hpp"
#include "util/decimal.hpp"
#include "util/http_date.hpp"
#include "util/io_error.hpp"

namespace corvane::static_files::response {
namespace {

using http::HeaderBlock;

namespace canonical = http::canonical;
constexpr std::string_view kTextPlain = canonical::kErrorContentType;

// Normalises the metadata and moves the fields into an engine response. The fields
// come from fixed texts or a plan, so normalisation has nothing to refuse.
http::wire::Response finish(std::uint16_t status, HeaderBlock headers, std::uint64_t length,
                        bool is_head, http::wire::ResponseBody body) {
    (void)http::canonical::normalize_metadata(status, headers, length, is_head);
    // The names and values are moved out of the block as strings, so the headers argument is used
    // up by this call.
    http::wire::Response out;
    out.status = status;
    auto fields = std::move(headers).into_fields();
    out.fields.reserve(fields.size());
    for (auto& f : fields)
        out.fields.push_back(
            http::wire::Field{std::move(f.name).into_string(), std::move(f.value).into_string()});
    out.body = std::move(body);
    return out;
}

// The length comes from text and the payload from body, so callers must pass the same bytes in
// both. For HEAD the body is left out but the length of the text is still handed to finish.
http::wire::Response error_answer(std::uint16_t status, std::string_view text, bool is_head,
                              Bytes body) {
    HeaderBlock headers;
    (void)headers.push_str("content-type", kTextPlain);
    if (status == 405) (void)headers.push_str("allow", "GET, HEAD");
    // A status outside 100 to 999 is answered as 500, while the text stays the one given: 42
    // becomes 500, 404 is kept.
    const std::uint16_t effective = (status >= 100 && status <= 999) ? status : 500;
    http::wire::ResponseBody out;
    if (!is_head && !body.empty()) out = std::move(body);
    return finish(effective, std::move(headers), text.size(), is_head, std::move(out));
}

// The fixed texts are shared buffers made once: answering does not copy them.
http::wire::Response named_error(std::uint16_t status, bool is_head) {
    return error_answer(status, canonical::error_text(status), is_head,
                        canonical::error_body(status));
}

// Folds ASCII letters only, independent of the locale: adding 32 turns 'A' (65) into 'a' (97).
// Other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The characters that RFC 3986 lets stand unescaped in a URL. Explicit ranges keep the answer free
// of the locale, and bytes from 0x80 up fall outside them.
bool is_unreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// util::http_date::format of the last time asked for on this thread: files served one after
// the other mostly share their modification time.
const std::string& last_modified_text(std::int64_t seconds) {
    // Being thread_local, the cache needs no lock. The returned reference points into it, and a
    // later call on the same thread with another time overwrites the text, so callers must copy it
    // first.
    thread_local std::int64_t cached_seconds = -1;
    thread_local std::string cached_text;
    // The test for empty text covers the first call: the starting value -1 would otherwise pass
    // for a cached time. The text is set before the seconds, so a throw from format cannot pair
    // old text with a new time.
    if (seconds != cached_seconds || cached_text.empty()) {
        cached_text = util::http_date::format(seconds);
        cached_seconds = seconds;
    }
    return cached_text;
}

void emit_file_error(std::string message) {
    // The event is made inside the callable, which moves the message out, so the callable is good
    // for one call only.
    ops::emit_with([&] { return ops::Event(2, ops::EventKind::FileError, std::move(message)); });
}

}  // namespace

// Looks for a ready-made buffer with the same text before copying. The 500 text is tried as well,
// which serves a status out of range, since error_answer sends that as 500. The empty check keeps
// an empty buffer from being taken as a match for an empty text.
http::wire::Response canonical_error(std::uint16_t status, std::string_view text, bool is_head) {
    for (const Bytes* shared : {&canonical::error_body(status), &canonical::error_body(500)})
        if (!shared->empty() && shared->view() == text)
            return error_answer(status, text, is_head, *shared);
    return error_answer(status, text, is_head, Bytes::copy_from(text));
}

http::wire::Response bad_request(bool is_head) { return named_error(400, is_head); }
http::wire::Response forbidden(bool is_head) { return named_error(403, is_head); }
http::wire::Response not_found(bool is_head) { return named_error(404, is_head); }
http::wire::Response method_not_allowed(bool is_head) {
    return named_error(405, is_head);
}
http::wire::Response payload_too_large(bool is_head) {
    return named_error(413, is_head);
}
// This and service_unavailable have no is_head parameter: both are built as for a GET, with the
// text as body.
http::wire::Response internal_error() { return named_error(500, false); }
http::wire::Response service_unavailable() {
    return named_error(503, false);
}

// Makes text fit for HTML content and for quoted attributes. Markup characters become entities,
// control characters are dropped, and other bytes, including multi-byte UTF-8, pass unchanged.
// Inside the switch, continue moves on to the next byte of the loop, so an escaped character is
// not appended a second time.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&#x27;"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) continue;
        // U+0080..U+009F are encoded C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Works byte by byte, so "a b/é" in UTF-8 becomes "a%20b%2F%C3%A9". Encoding the slash keeps a
// name within one path segment, and encoding the colon keeps a name like "a:b" from being read as
// a URL scheme.
std::string percent_encode_name(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High four bits first, then the low four: a space, 0x20, gives "20".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// Lists the entries in the order given. A directory "a&b" under dir_name "docs" yields the link
// target "docs/a%26b/" and the shown text "a&amp;b/". With an empty dir_name the targets are bare
// names, which resolve against the request path itself.
http::wire::Response directory_listing_response(const fs::Listing& entries, bool is_head,
                                            std::string_view dir_name) {
    static constexpr std::string_view kHead =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Directory listing</title>\n</head>\n<body>\n<h1>Directory listing</h1>\n<ul>\n";
    static constexpr std::string_view kTail = "</ul>\n</body>\n</html>\n";

    // Prefix of every link target: "<encoded dir_name>/" when the request path has no
    // trailing "/", so that links resolve inside the listed directory.
    std::string prefix;
    if (!dir_name.empty()) {
        prefix = html_escape(percent_encode_name(dir_name));
        prefix.push_back('/');
    }

    std::string page;
    // An estimate that saves reallocations; longer names simply make the string grow.
    page.reserve(kHead.size() + kTail.size() + entries.size() * (40 + prefix.size()));
    page.append(kHead);
    for (const auto& entry : entries) {
        const std::string shown = html_escape(entry.name);
        // Percent-encoding has to come first. After HTML escaping, the "&" and ";" of an entity
        // would themselves be encoded and the link would name another file.
        const std::string target = html_escape(percent_encode_name(entry.name));
        const std::string_view slash = entry.is_dir ? "/" : "";
        fmt::format_to(std::back_inserter(page), "<li><a href=\"{}{}{}\">{}{}</a></li>\n", prefix,
                       target, slash, shown, slash);
    }
    page.append(kTail);

    HeaderBlock headers;
    (void)headers.push_str("content-type", "text/html; charset=utf-8");
    (void)headers.push_str("x-content-type-options", "nosniff");
    (void)headers.push_str("content-security-policy",
                           "default-src 'none'; base-uri 'none'; form-action 'none'");
    (void)headers.push_str("referrer-policy", "no-referrer");
    // The size must be read before the page is moved into the body below.
    const std::uint64_t length = is_head ? 0 : page.size();
    http::wire::ResponseBody body;
    if (!is_head) body = Bytes::from_string(std::move(page));
    return finish(200, std::move(headers), length, is_head, std::move(body));
}

// Turns a plan into an answer with an empty body, for HEAD and for plans that have nothing to
// send. The status is limited as in error_answer.
http::wire::Response planned_response(std::uint16_t status,
                                  const static_files::response::HeaderMapPlan& plan, bool is_head) {
    HeaderBlock headers;
    std::optional<std::string_view> planned_length;
    for (const auto& h : plan) {
        (void)headers.push_str(h.name, h.value);
        // The first content-length wins. The view points into the plan, which outlives its use
        // here.
        if (!planned_length && iequals(h.name, "content-length")) planned_length = h.value;
    }
    const std::uint16_t effective = (status >= 100 && status <= 999) ? status : 500;
    std::uint64_t length = 0;
    // A HEAD answer states the size a GET would send: a planned "1234" gives 1234 although no body
    // follows. Text that does not parse counts as 0, and other methods pass 0.
    if (is_head && planned_length) length = util::parse_unsigned_decimal(*planned_length).value_or(0);
    return finish(effective, std::move(headers), length, is_head, {});
}

namespace {

// Fixed names and planner-made values: built straight into the engine's fields in the
// order normalisation would leave them, content-length last.
http::wire::Response whole_file_answer(http::wire::ResponseBody body, std::uint64_t length,
                                   std::string_view content_type,
                                   std::optional<static_files::planner::FileTime> modified,
                                   std::optional<std::string> etag) {
    http::wire::Response out;
    out.status = 200;
    // Each field made in place: no temporary to move from and destroy.
    auto& fields = out.fields;
    // Room for the six fields that can follow, two of them optional. Raise it when adding a field,
    // or the vector reallocates.
    fields.reserve(6);
    fields.emplace_back(std::string("content-type"), std::string(content_type));
    fields.emplace_back(std::string("x-content-type-options"), std::string("nosniff"));
    fields.emplace_back(std::string("accept-ranges"), std::string("bytes"));
    // A time before the epoch gets no last-modified field, the same rule the planner applies.
    if (modified && modified->seconds >= 0)
        fields.emplace_back(std::string("last-modified"), last_modified_text(modified->seconds));
    if (etag) fields.emplace_back(std::string("etag"), std::move(*etag));
    const fmt::format_int digits(length);
    // The caller's length is stated as it is, so the body must deliver exactly that many bytes.
    fields.emplace_back(std::string("content-length"), std::string(digits.data(), digits.size()));
    out.body = std::move(body);
    return out;
}

// The descriptor is owned (UniqueFd) or shared with a caller that keeps it
// (shared_ptr<const UniqueFd>); the answer is the same.
template <class Fd>
http::wire::Response file_response_of(Fd file, std::uint64_t length,
                                      std::string_view content_type,
                                      std::optional<static_files::planner::FileTime> modified,
                                      std::optional<std::string> etag, FileStreamPermit permit,
                                      std::uint64_t chunk_size) {
    // The stream takes over the descriptor and the permit. The cast to the base type gives the
    // response body the pointer type it holds.
    return whole_file_answer(std::static_pointer_cast<engine::StreamBody>(FileStreamBody::whole_file(
                                 std::move(file), length, std::move(permit), chunk_size)),
                             length, content_type, modified, std::move(etag));
}

}  // namespace

http::wire::Response file_response(UniqueFd file, std::uint64_t length,
                               std::string_view content_type,
                               std::optional<static_files::planner::FileTime> modified,
                               std::optional<std::string> etag, FileStreamPermit permit,
                               std::uint64_t chunk_size) {
    return file_response_of(std::move(file), length, content_type, modified, std::move(etag),
                            std::move(permit), chunk_size);
}

// For a descriptor that the caller keeps open for further answers; the shared pointer keeps it
// alive as long as this answer needs it.
http::wire::Response file_response(std::shared_ptr<const UniqueFd> file, std::uint64_t length,
                               std::string_view content_type,
                               std::optional<static_files::planner::FileTime> modified,
                               std::optional<std::string> etag, FileStreamPermit permit,
                               std::uint64_t chunk_size) {
    return file_response_of(std::move(file), length, content_type, modified, std::move(etag),
                            std::move(permit), chunk_size);
}

// For content already in memory, so neither a descriptor nor a permit is involved.
http::wire::Response file_response(Bytes body, std::string_view content_type,
                                   std::optional<static_files::planner::FileTime> modified,
                                   std::optional<std::string> etag) {
    // Taken before the move in the next statement, which may leave body empty.
    const std::uint64_t length = body.size();
    return whole_file_answer(std::move(body), length, content_type, modified, std::move(etag));
}

// Streams the bytes from start to end, both inclusive, under the headers of a plan. A range that
// is reversed or too long to count gives a 500, as does a failed seek, which is also reported as
// an event.
http::wire::Response file_response_range(UniqueFd file, std::uint64_t start, std::uint64_t end,
                                     std::uint16_t status,
                                     const static_files::response::HeaderMapPlan& plan,
                                     FileStreamPermit permit, std::uint64_t chunk_size) {
    // end - start + 1 overflows only for the range 0..2^64-1.
    if (end < start || (start == 0 && end == UINT64_MAX)) return internal_error();
    // Example: 500 to 999 is 500 bytes.
    const std::uint64_t length = end - start + 1;
    // The reads give their offset themselves; the seek proves the file can be
    // positioned there at all.
    if (start > static_cast<std::uint64_t>(INT64_MAX) ||
        ::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
        // The test is repeated because lseek is skipped for a start beyond INT64_MAX, where off_t
        // would turn negative, and errno would then hold an unrelated error. The error is read
        // before the formatting below can change errno. A seek past the end of a file succeeds, so
        // this does not prove that the range lies inside it.
        const IoError e = start > static_cast<std::uint64_t>(INT64_MAX)
                              ? IoError::from_errno(EINVAL)
                              : IoError::last_os_error();
        emit_file_error(fmt::format("file seek error: {}", e.to_string()));
        return internal_error();
    }
    HeaderBlock headers;
    for (const auto& h : plan) (void)headers.push_str(h.name, h.value);
    // finish gets is_head as false because this path always has bytes to stream; a HEAD request
    // with a 206 plan belongs in planned_response.
    return finish(status, std::move(headers), length, false,
                  std::static_pointer_cast<engine::StreamBody>(FileStreamBody::range(
                      std::move(file), start, length, std::move(permit), chunk_size)));
}

}  // namespace corvane::static_files::response
