#pragma once
// Percent-decoding of a request path.

#include <string>
#include <string_view>

#include "path/rejected.hpp"
#include "util/result.hpp"

namespace corvane::path::decode {

// One left-to-right pass: "%XY" (hex, either case) becomes its byte, every other
// byte is copied. The first bad escape decides: a truncated or non-hex escape is
// `MalformedPercentEncoding`, "%00" is `NulByte`. The result must be valid UTF-8
// (`InvalidUtf8`). Decodes exactly once: "%2541" gives "%41".
Result<std::string, PathRejection> percent_decode(std::string_view text);

}  // namespace corvane::path::decode
