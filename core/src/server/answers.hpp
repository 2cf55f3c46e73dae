#pragma once
// The plain-text error answers the server writes itself: status, content-type,
// content-length and the fixed text ("413 Payload Too Large\n" and the like).

#include <cstdint>
#include <string_view>

#include "engine/message.hpp"

namespace corvane::server::answers {

// The answer for any status: content-type "text/plain; charset=utf-8", `allow`
// "GET, HEAD" for 405, a status outside 100..999 answered as 500, content-length the
// text's length; a HEAD answer keeps that length and carries no body.
engine::Response canonical_error(std::uint16_t status, std::string_view text, bool is_head);

engine::Response bad_request(bool is_head);
engine::Response payload_too_large(bool is_head);
// Always with its body: the engine sends none in answer to HEAD.
engine::Response internal_error();

// The body text of the plain answer for a status: 400, 403, 404, 405, 408, 413, 500,
// 503 and 504 have their own; any other status gets the 500 text.
std::string_view status_text(std::uint16_t status) noexcept;

}  // namespace corvane::server::answers
