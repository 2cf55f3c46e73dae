/*
 * Answers one static file request from its head alone, and turns each refusal or failure on the
 * way into a finished response. The request passes method, authority, framing and path checks
 * before the file system is touched; the resolved resource then goes to handle_directory or
 * serve_resolved_file, and a directory with an index file joins the file route. Answers without
 * conditions take a short cut, while the others are planned and end in body_source_to_response.
 * ServeState supplies the pinned root, the policy, the limits and the permits that an answer must
 * hold before it sends file content from a descriptor.
 */
#include "static_files/service.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "static_files/file_body.hpp"
#include "static_files/mime.hpp"
#include "ops/ops.hpp"
#include "path/confined_path.hpp"
#include "path/policy.hpp"
#include "http/canonical.hpp"
#include "http/http.hpp"
#include "static_files/response.hpp"

namespace corvane::static_files::service {
namespace {

using static_files::body::BodySource;
using static_files::response::HeaderMapPlan;

// A tab or 0x20..0x7E throughout; anything else makes the header count as absent (or,
// for the framing headers, unreadable).
bool is_visible_ascii(std::string_view v) noexcept {
    // An empty value passes. A tab inside text passes too, while a UTF-8 letter such as 0xC3 0xA9
    // fails on its first byte, because 0xC3 is above 0x7E.
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string_view> condition(const engine::HeaderMap& headers,
                                          std::string_view name) {
    // An unreadable condition is dropped rather than refused, so the request is answered as if the
    // header had not been sent. The framing headers are treated more strictly in
    // handle_request_with_metadata, where the same test leads to 400.
    auto v = headers.first(name);
    if (v && !is_visible_ascii(*v)) return std::nullopt;
    return v;
}

const fs::StaticPolicy& policy_of(const static_files::config::ServeState& state) noexcept {
    return state.config().policy;
}

const static_files::config::Limits& limits_of(const static_files::config::ServeState& state) noexcept {
    return state.config().limits;
}

void emit_resolution_event(std::uint8_t level, ops::EventKind kind, std::string_view message,
                           std::string_view request_path) {
    // The event is built inside the callback, so the work of sanitising is left until emit_with
    // asks for it. The path comes from the client and must go through sanitize_path before it
    // reaches an event.
    ops::emit_with([&] {
        return ops::Event(level, kind, message)
            .field(ops::Field::text("path", ops::sanitize_path(request_path)));
    });
}

void emit_denial(path::PathRejection reason, std::string_view request_path) {
    using path::PathRejection;
    // The message is the same for every reason, so only the event kind tells them apart. A root
    // escape is raised at level 2, the level also used for a failed file body; the other denials
    // use 0. The client sees none of this, as the caller answers 403 in each case.
    switch (reason) {
        case PathRejection::DotfileDenied:
            return emit_resolution_event(0, ops::EventKind::DotfileDenied, "access denied",
                                         request_path);
        case PathRejection::SymlinkDenied:
            return emit_resolution_event(0, ops::EventKind::SymlinkDenied, "access denied",
                                         request_path);
        case PathRejection::RootEscapeDenied:
            return emit_resolution_event(2, ops::EventKind::RootEscapeDenied, "access denied",
                                         request_path);
        default:
            return emit_resolution_event(0, ops::EventKind::FileDenied, "access denied",
                                         request_path);
    }
}

// generate_etag, remembering the last tag made on this thread: a file asked for again
// and again keeps its tag while its length and modification time stay.
std::optional<std::string> etag_of(const static_files::planner::FileMetadata& meta) {
    struct Last {
        std::uint64_t len = 0;
        static_files::planner::FileTime modified{};
        std::optional<std::string> tag;
    };
    // One entry per thread needs no lock, but it holds only the latest tag: requests for files A,
    // B, A with differing lengths or times compute a tag three times, while A, A, A computes it
    // once.
    thread_local Last last;
    // Without a modification time there is nothing to tell a changed file by, so the remembered
    // entry is neither used nor replaced.
    if (!meta.modified) return generate_etag(meta);
    // Seconds and nanoseconds are both compared, so two writes within one second that leave the
    // length alone still give a new tag if their nanoseconds differ.
    if (!last.tag || last.len != meta.len || last.modified.seconds != meta.modified->seconds ||
        last.modified.nanos != meta.modified->nanos) {
        last.tag = generate_etag(meta);
        last.len = meta.len;
        last.modified = *meta.modified;
        // A failed attempt leaves `last.tag` empty, which makes the next call try again even for
        // the same length and time.
        if (!last.tag) return std::nullopt;
    }
    return last.tag;
}

}  // namespace

http::wire::Response map_rejection(path::PathRejection rejection, bool is_head) {
    // This relies on the numbering of PathRejection: 5 still gives 400 and 6 already gives 403.
    // Renumbering the enum or inserting a value would shift answers between the two.
    return static_cast<std::uint8_t>(rejection) <= 5 ? static_files::response::bad_request(is_head)
                                                     : static_files::response::forbidden(is_head);
}

http::wire::Response handle_request_with_metadata(const engine::RequestHead& request,
                                              const static_files::config::ServeState& state) {
    // 1. Only GET and HEAD, compared exactly.
    const std::string_view method = request.method();
    // The answer is built with `false` because a method that gets here is not HEAD. Lower-case
    // "get" is refused as well.
    if (method != "GET" && method != "HEAD") return static_files::response::method_not_allowed(false);
    const bool is_head = method == "HEAD";

    // 2. Absolute form names another host: not ours to serve.
    if (!request.authority().empty()) return static_files::response::bad_request(is_head);

    // 3. The path without its query.
    std::string_view path = request.path_and_query();
    // "/a/b?x=1" becomes "/a/b", and "?x=1" becomes empty and then "/". The cut comes before
    // parsing, so the query never takes part in confinement or in the events.
    if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path.empty()) path = "/";

    // 4-5. The declared body: never read, only judged.
    const auto& headers = request.headers();
    const auto content_length = headers.first("content-length");
    const auto transfer_encoding = headers.first("transfer-encoding");
    // These headers decide whether a body follows, so an unreadable value cannot count as absent
    // the way a condition does.
    if ((content_length && !is_visible_ascii(*content_length)) ||
        (transfer_encoding && !is_visible_ascii(*transfer_encoding)))
        return static_files::response::bad_request(is_head);
    // Only a body over the configured limit gives 413; every other validation error gives 400.
    if (auto ok = http::validate_request_body(
            content_length, transfer_encoding, limits_of(state).max_request_body_bytes);
        !ok) {
        return ok.error() == http::RequestValidationError::BodyTooLarge
                   ? static_files::response::payload_too_large(is_head)
                   : static_files::response::bad_request(is_head);
    }

    // 6. Confinement.
    const auto& policy = policy_of(state);
    const path::PathPolicy path_policy{policy.allow_dotfiles, true};
    auto confined = path::ConfinedPath::parse(path, path_policy);
    // Parser refusals may be 400 or 403 and emit no event here, unlike the denials of resolution
    // further down, which emit one and always give 403.
    if (!confined) return map_rejection(confined.error(), is_head);

    // 7. The conditions of a file answer.
    RequestConditions conditions;
    conditions.if_none_match = condition(headers, "if-none-match");
    conditions.if_modified_since = condition(headers, "if-modified-since");
    conditions.range = condition(headers, "range");
    conditions.if_range = condition(headers, "if-range");
    conditions.is_head = is_head;

    // 8. Resolution under the pinned root.
    // File bodies read at explicit offsets, so descriptors kept from earlier requests
    // may be shared.
    auto resolved = fs::RootGuard(*state.root()).resolve_for_serving(*confined, policy);
    if (std::holds_alternative<fs::NotFound>(resolved)) {
        emit_resolution_event(0, ops::EventKind::FileNotFound, "file not found", path);
        return static_files::response::not_found(is_head);
    }
    if (const auto* denied = std::get_if<fs::Denied>(&resolved)) {
        emit_denial(denied->reason, path);
        return static_files::response::forbidden(is_head);
    }
    if (auto* dir = std::get_if<fs::ResolvedDirectory>(&resolved)) {
        std::string_view dir_name;
        // For "/docs" the name is "docs", so a listed a.txt is linked as "docs/a.txt"; for
        // "/docs/" it stays empty and the link is "a.txt". The root has no components, hence the
        // second test before back().
        if (path.back() != '/' && !confined->components().empty())
            dir_name = confined->components().back();
        return handle_directory(std::move(*dir), conditions, state, dir_name);
    }
    return serve_resolved_file(std::move(std::get<fs::ResolvedFile>(resolved)), conditions,
                               state);
}

http::wire::Response handle_directory(fs::ResolvedDirectory dir, const RequestConditions& conditions,
                                  const static_files::config::ServeState& state, std::string_view dir_name) {
    const fs::RootGuard guard(*state.root());
    const auto& policy = policy_of(state);
    // The index goes through the same guard and policy as a requested path. A file is served, a
    // directory of that name gives 500 and a denial gives 403, so the listing below is considered
    // only when the lookup reports NotFound.
    auto index = guard.resolve_child(dir, "index.html", policy);
    if (auto* file = std::get_if<fs::ResolvedFile>(&index))
        return serve_resolved_file(std::move(*file), conditions, state);
    if (std::holds_alternative<fs::ResolvedDirectory>(index)) return static_files::response::internal_error();
    if (std::holds_alternative<fs::Denied>(index)) return static_files::response::forbidden(conditions.is_head);

    // With listings switched off the directory is refused with 403 rather than reported as
    // missing.
    if (!policy.directory_listing) return static_files::response::forbidden(conditions.is_head);
    auto listing = guard.list_directory(dir, policy, limits_of(state).listing_limit);
    if (!listing) return static_files::response::internal_error();
    return static_files::response::directory_listing_response(*listing, conditions.is_head, dir_name);
}

http::wire::Response serve_resolved_file(fs::ResolvedFile file, const RequestConditions& conditions,
                                     const static_files::config::ServeState& state) {
    const auto meta = static_files::planner::FileMetadata::from_stat(file.metadata);
    auto etag = etag_of(meta);
    const auto modified = meta.modified;
    // A single segment is used directly, which spares building a joined string. The joined string
    // is a temporary that dies with this statement, so the view returned by mime_for_path must not
    // point into it.
    const std::string_view content_type =
        file.segments.size() == 1 ? static_files::mime::mime_for_path(file.segments.front())
                                  : static_files::mime::mime_for_path(fs::join_segments(file.segments));

    // A plain GET: with no validator or range to weigh, the plan is always the whole
    // file with 200, so it is answered without building the plan's header list.
    if (!conditions.is_head && !conditions.if_none_match && !conditions.if_modified_since &&
        !conditions.range) {
        // `if_range` is not tested above because If-Range has no effect without Range. The permit
        // is taken before any content is read, and running out of permits gives 503.
        auto permit = state.file_streams()->try_acquire();
        if (!permit) return static_files::response::service_unavailable();  // the file closes with `file`
        const auto length = static_cast<std::uint64_t>(file.metadata.st_size);
        // A small file in the page cache goes out from memory with the head; the
        // bytes keep the permit until they are sent.
        if (auto body = static_files::response::read_cached_body(file.descriptor(), length, *permit))
            return static_files::response::file_response(std::move(*body), content_type, modified,
                                                         std::move(etag));
        const std::uint64_t chunk = limits_of(state).stream_chunk_size;
        // When nothing came from the cache, the same permit moves on to the streamed answer. A
        // descriptor shared with other answers is passed on as shared, and only an exclusively
        // held one is moved out of `file`.
        if (file.shared_file)
            return static_files::response::file_response(std::move(file.shared_file), length, content_type,
                                           modified, std::move(etag), std::move(*permit), chunk);
        return static_files::response::file_response(std::move(file.file), length, content_type, modified,
                                       std::move(etag), std::move(*permit), chunk);
    }

    auto plan = static_files::planner::plan_file_response(
        conditions.is_head, meta, content_type, conditions.if_none_match,
        conditions.if_modified_since, conditions.range, conditions.if_range);
    // Other statuses are not expected from the planner, so one would end in 500 instead of
    // reaching the client.
    if (plan.status != 200 && plan.status != 206 && plan.status != 304 && plan.status != 416)
        return static_files::response::internal_error();
    // HEAD: the plan's headers; the file closes here and no permit is taken.
    if (conditions.is_head) return static_files::response::planned_response(plan.status, plan.headers, true);

    // Only GET gets this far. `file` is given up here, so its metadata, content type and tag had
    // to be taken beforehand.
    auto source = file_into_body(std::move(file), plan);
    if (!source) {
        const auto e = source.error();
        ops::emit_with([&] {
            return ops::Event(2, ops::EventKind::FileError,
                              fmt::format("file body conversion failed: {}",
                                          static_files::body::message(e)));
        });
        return static_files::response::internal_error();
    }
    return body_source_to_response(std::move(*source), plan.status, plan.headers, modified,
                                   std::move(etag), state);
}

http::wire::Response body_source_to_response(BodySource source, std::uint16_t status,
                                         const HeaderMapPlan& headers,
                                         std::optional<static_files::planner::FileTime> modified,
                                         std::optional<std::string> etag,
                                         const static_files::config::ServeState& state) {
    const std::uint64_t chunk = limits_of(state).stream_chunk_size;
    // Only the two file kinds take a permit, as the others hold no descriptor. `status` and
    // `headers` from the plan shape the empty, in-memory and range answers; a full file is
    // answered through file_response, which sets 200 and builds its headers from content type,
    // time and tag.
    switch (source.kind()) {
        case static_files::body::BodyKind::Empty:
            return static_files::response::planned_response(status, headers, false);

        case static_files::body::BodyKind::Bytes: {
            // An in-memory body takes the canonical route: build, normalise, then convert to the
            // engine's type. Each step can fail, and any failure gives 500, so no half-built
            // answer leaves this function.
            auto code = http::StatusCode::create(status);
            if (!code) return static_files::response::internal_error();
            http::ResponseBuilder builder;
            builder.status = code->as_u16();
            for (const auto& h : headers) (void)builder.headers.push_str(h.name, h.value);
            auto built = std::move(builder).body(http::CanonicalBody::from_bytes(
                std::move(source.get_if<BodySource::Bytes>()->data)));
            if (!built) return static_files::response::internal_error();
            auto normal = http::canonical::normalize_response(std::move(*built), false);
            if (!normal) return static_files::response::internal_error();
            auto out = http::canonical::to_protocol_response(std::move(*normal));
            if (!out) return static_files::response::internal_error();
            return std::move(*out);
        }

        case static_files::body::BodyKind::FileFull: {
            auto* full = source.get_if<BodySource::FileFull>();
            auto permit = state.file_streams()->try_acquire();
            if (!permit) return static_files::response::service_unavailable();  // the file closes with `source`
            return static_files::response::file_response(std::move(full->file), full->len, full->content_type,
                                           modified, std::move(etag), std::move(*permit), chunk);
        }

        case static_files::body::BodyKind::FileRange: {
            auto* range = source.get_if<BodySource::FileRange>();
            auto permit = state.file_streams()->try_acquire();
            if (!permit) return static_files::response::service_unavailable();
            // Both ends are inclusive, so 0 to 99 sends 100 bytes. The plan's status and headers
            // go along because they must describe this very range.
            return static_files::response::file_response_range(std::move(range->file), range->start,
                                                 range->end, status, headers, std::move(*permit),
                                                 chunk);
        }
    }
    // Every case above returns, so this is reached only if kind() yields a value outside the
    // listed ones.
    return static_files::response::internal_error();
}

}  // namespace corvane::static_files::service
