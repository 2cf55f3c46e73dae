#pragma once
// The quoted form of texts in __repr__ values: "a \"b\"\n" style, with tab, CR, LF
// and NUL as \t \r \n \0, other non-printable characters and combining marks as
// \u{hex}, everything else unchanged. Needs the GIL (printability and the mark
// test come from the interpreter's Unicode database).

#include <string>
#include <string_view>
#include <vector>

namespace corvane::py {

// `text` in double quotes. A byte that is not part of valid UTF-8 is written \xHH
// (upper-case hex), so file-system paths show exactly what they hold.
std::string quoted(std::string_view text);

// "[" the items in quoted form, separated by ", ", "]".
std::string quoted_list(const std::vector<std::string>& items);

// "true" / "false".
inline const char* flag(bool value) noexcept { return value ? "true" : "false"; }

}  // namespace corvane::py
