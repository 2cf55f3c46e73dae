#pragma once
// The static file service: answers every request of a server that has no Service of
// its own. It checks the method and the request framing, confines the path, resolves
// it under the pinned root and answers with a file (whole, a byte range or headers
// only), a directory's index.html, a directory listing or a fixed error answer.
// It never fails, never reads the request body and never closes the connection
// itself; what goes wrong becomes an answer.
//
// Path resolution, the index lookup, the listing and metadata reads are blocking
// system calls made on the calling worker; file contents are read by the streamed
// body while the engine writes (see static_files/file_stream.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "static_files/config.hpp"
#include "http/message.hpp"
#include "engine/request_head.hpp"
#include "fs/fs.hpp"
#include "path/rejected.hpp"
#include "static_files/body.hpp"
#include "static_files/planner.hpp"

namespace corvane::static_files::service {

// The request headers the answer to a file depends on. A value with a byte other than
// a tab or 0x20..0x7E counts as absent.
struct RequestConditions {
    std::optional<std::string_view> if_none_match;
    std::optional<std::string_view> if_modified_since;
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_range;
    bool is_head = false;
};

// The whole road of one request. Synchronous: nothing on it waits for anything but
// the file system calls above, so a connection task calls it directly:
//
//     co_return static_files::service::handle_request_with_metadata(head, *serve_state);
//
// The answer may hold a streamed file body that keeps the file and a permit of
// `state.file_streams` until the engine has written it or drops it.
http::wire::Response handle_request_with_metadata(const engine::RequestHead& request,
                                              const static_files::config::ServeState& state);

// A resolved directory: its index.html, else the listing (when on) or 403.
// `dir_name` is the directory's own name when the request path does not end in "/"
// (the listing's links are then prefixed with it), empty otherwise.
http::wire::Response handle_directory(fs::ResolvedDirectory dir, const RequestConditions& conditions,
                                  const static_files::config::ServeState& state,
                                  std::string_view dir_name = {});

// Plans and answers one resolved file.
http::wire::Response serve_resolved_file(fs::ResolvedFile file, const RequestConditions& conditions,
                                     const static_files::config::ServeState& state);

// The answer for a planned body source, by its kind; a file body takes a permit of
// `state.file_streams` without waiting (503 when none is free).
http::wire::Response body_source_to_response(static_files::body::BodySource source,
                                         std::uint16_t status,
                                         const static_files::response::HeaderMapPlan& headers,
                                         std::optional<static_files::planner::FileTime> modified,
                                         std::optional<std::string> etag,
                                         const static_files::config::ServeState& state);

// 400 for the rejections 0..5 (the target is not readable as a path), 403 otherwise.
http::wire::Response map_rejection(path::PathRejection rejection, bool is_head);

// The entity tag of a file, as the planner makes it.
using static_files::planner::generate_etag;

}  // namespace corvane::static_files::service
