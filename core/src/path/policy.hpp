#pragma once

namespace corvane::path {

// What confinement allows beyond plain names. The defaults are the strict ones.
struct PathPolicy {
    bool allow_dotfiles = false;   // a component may begin with "."
    bool reject_backslash = true;  // a component may not contain "\"

    friend bool operator==(const PathPolicy&, const PathPolicy&) = default;
};

}  // namespace corvane::path
