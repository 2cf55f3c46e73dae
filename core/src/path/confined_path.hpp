#pragma once
// ConfinedPath: a request target reduced to plain relative names that cannot leave
// the served root. Every path that may reach the file system is parsed here first.

#include <string>
#include <string_view>
#include <vector>

#include "path/policy.hpp"
#include "path/rejected.hpp"
#include "util/result.hpp"

namespace corvane::path {

class ConfinedPath {
public:
    // Targets longer than this (query included) are refused before any other work.
    static constexpr std::size_t kMaxTargetBytes = 8192;

    // `raw`: the request target (path and optional query). Pure: no file system.
    static Result<ConfinedPath, PathRejection> parse(std::string_view raw, const PathPolicy& policy);

    // The percent-decoded path before normalisation (leading and repeated slashes
    // kept, query removed); always begins with "/".
    const std::string& decoded_path() const noexcept { return decoded_path_; }
    // Non-empty UTF-8 names, none "." or "..", none holding "/"; empty for the root.
    const std::vector<std::string>& components() const noexcept { return components_; }
    const PathPolicy& policy() const noexcept { return policy_; }

    friend bool operator==(const ConfinedPath&, const ConfinedPath&) = default;

private:
    ConfinedPath(std::string decoded_path, std::vector<std::string> components, PathPolicy policy)
        : decoded_path_(std::move(decoded_path)), components_(std::move(components)), policy_(policy) {}

    std::string decoded_path_;
    std::vector<std::string> components_;
    PathPolicy policy_;
};

}  // namespace corvane::path
