#pragma once
// Finished answers for the engine, built without the canonical response: the fixed
// plain-text error answers, the HTML page of a directory listing, and the answers of
// the static file service (headers only from a plan, a whole file, a byte range).
// Every builder ends its header list with content-length where one is sent and relies
// on the engine to send no body in answer to HEAD. None of them can fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "fs/fs.hpp"
#include "static_files/file_stream.hpp"
#include "static_files/planner.hpp"
#include "util/unique_fd.hpp"

namespace corvane::static_files::response {

// The plain-text answer for any status: content-type "text/plain; charset=utf-8",
// `allow` "GET, HEAD" for 405, a status outside 100..999 answered as 500. The
// content-length is the text's length also for HEAD, whose answer has no body.
http::wire::Response canonical_error(std::uint16_t status, std::string_view text, bool is_head);

http::wire::Response bad_request(bool is_head);          // 400 "400 Bad Request\n"
http::wire::Response forbidden(bool is_head);            // 403 "403 Forbidden\n"
http::wire::Response not_found(bool is_head);            // 404 "404 Not Found\n"
http::wire::Response method_not_allowed(bool is_head);   // 405, with allow "GET, HEAD"
http::wire::Response payload_too_large(bool is_head);    // 413 "413 Payload Too Large\n"
// Always built with their body (the engine sends none in answer to HEAD).
http::wire::Response internal_error();                   // 500 "500 Internal Server Error\n"
http::wire::Response service_unavailable();              // 503 "503 Service Unavailable\n"

// Safe for HTML element content and quoted attribute values: & < > " ' become
// entities, C0 and C1 control characters are dropped.
std::string html_escape(std::string_view text);

// The percent-encoded form of a name for use as a link target: unreserved bytes
// (letters, digits, - . _ ~) pass, every other byte becomes %XX (upper case).
std::string percent_encode_name(std::string_view name);

// 200 with the HTML listing of `entries`, in the given order. Links are relative to
// the requested URL. `dir_name` is the listed directory's own name when the request
// path does not end in "/" (a browser resolves "x" against the parent then, so every
// link is prefixed with "dir_name/"); empty otherwise. A HEAD answer carries no
// content-length.
http::wire::Response directory_listing_response(const fs::Listing& entries, bool is_head,
                                            std::string_view dir_name = {});

// A headers-only answer from a plan. For HEAD the plan's first content-length (a
// plain decimal number) is kept; otherwise the length is 0.
http::wire::Response planned_response(std::uint16_t status,
                                  const static_files::response::HeaderMapPlan& headers,
                                  bool is_head);

// 200 with the whole file streamed from offset 0: exactly `length` bytes are sent
// (a file that ends early fails the body, so the engine aborts the connection).
http::wire::Response file_response(UniqueFd file, std::uint64_t length,
                               std::string_view content_type,
                               std::optional<static_files::planner::FileTime> modified,
                               std::optional<std::string> etag, FileStreamPermit permit,
                               std::uint64_t chunk_size);
// The same through a descriptor shared with other answers (read at offsets only).
http::wire::Response file_response(std::shared_ptr<const UniqueFd> file, std::uint64_t length,
                               std::string_view content_type,
                               std::optional<static_files::planner::FileTime> modified,
                               std::optional<std::string> etag, FileStreamPermit permit,
                               std::uint64_t chunk_size);

// The same with the whole file already read (read_cached_body).
http::wire::Response file_response(Bytes body, std::string_view content_type,
                                   std::optional<static_files::planner::FileTime> modified,
                                   std::optional<std::string> etag);

// The inclusive byte range start..end of the file, streamed with the plan's status
// and headers. A range that is empty or too long, or a file that cannot be positioned
// (event file_error "file seek error: {}"), gives internal_error(); the file and the
// permit are released then.
http::wire::Response file_response_range(UniqueFd file, std::uint64_t start, std::uint64_t end,
                                     std::uint16_t status,
                                     const static_files::response::HeaderMapPlan& headers,
                                     FileStreamPermit permit, std::uint64_t chunk_size);

}  // namespace corvane::static_files::response
