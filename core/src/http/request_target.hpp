#pragma once
// RequestTarget: an origin-form request target ("/path?query") split at its first
// "?". Nothing is decoded or normalised here; confinement is the path module's job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/format.hpp"
#include "util/result.hpp"

namespace corvane::http {

enum class RequestTargetError : std::uint8_t {
    Empty,
    MissingLeadingSlash,
    ContainsWhitespace,
    AbsoluteForm,
    AuthorityForm,
    AsteriskForm,
};

// e.g. "request target must start with '/'".
std::string_view message(RequestTargetError e) noexcept;

struct RequestTarget {
    std::string raw;                   // the target exactly as received
    std::string path;                  // before the first "?"; begins with "/"
    std::optional<std::string> query;  // after the first "?", absent when empty

    // Refuses the empty, "*", absolute, authority and whitespace-holding forms
    // (whitespace is any Unicode White_Space character), then splits.
    static Result<RequestTarget, RequestTargetError> parse(std::string_view text);
    // Splits a target already known to begin with "/".
    static RequestTarget parse_origin_form(std::string raw);

    friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

}  // namespace corvane::http

template <>
struct corvane::util::FormatAs<corvane::http::RequestTargetError>
    : corvane::util::FormatByMessage {};
