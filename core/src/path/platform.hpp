#pragma once
// Names that are special on Windows file systems. Refused everywhere so that a
// served tree means the same thing whichever system it is copied to.

#include <string_view>

namespace corvane::path::platform {

// True when the stem (text before the first ".") is, ignoring ASCII case, one of
// CON, PRN, AUX, NUL, COM1..COM9 or LPT1..LPT9. "COM0", "CON1", "con " are not.
bool is_windows_reserved_name(std::string_view component) noexcept;

}  // namespace corvane::path::platform
