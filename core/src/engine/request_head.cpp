/*
 * Keeps one request head in flat strings addressed by offset and length, so a copied or moved head
 * still reads its own bytes. RequestHead::reset() starts each request: it empties the header map,
 * stores method and target, and splits the target by its form; fields are appended after that.
 * Views handed out point into these strings and are good only until the next append, clear or
 * reset.
 */
#include "engine/request_head.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace corvane::engine {
namespace {

bool is_scheme_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

// Length of "scheme://" at the start of an absolute-form target, 0 when there is none.
std::size_t scheme_prefix(std::string_view t) noexcept {
    auto sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return 0;
    auto first = t[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return 0;
    for (std::size_t i = 0; i < sep; ++i)
        if (!is_scheme_char(t[i])) return 0;
    return sep + 3;
}

}  // namespace

void HeaderMap::append(std::string_view name, std::string_view value) {
    Entry e{};
    e.name_off = static_cast<std::uint32_t>(arena_.size());
    e.name_len = static_cast<std::uint32_t>(name.size());
    for (char c : name) arena_.push_back(util::ascii::to_lower(c));
    e.value_off = static_cast<std::uint32_t>(arena_.size());
    e.value_len = static_cast<std::uint32_t>(value.size());
    arena_.append(value);

    // Keep the values of one name together, at the place of its first appearance.
    std::string_view stored{arena_.data() + e.name_off, e.name_len};
    // The scan runs on past a match to find the last one. Fields a, b, a end up as entries a, a,
    // b, while the arena keeps arrival order.
    auto last = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (name_of(*it) == stored) last = it;
    if (last == entries_.end())
        entries_.push_back(e);
    else
        entries_.insert(last + 1, e);
}

void HeaderMap::clear() noexcept {
    arena_.clear();
    entries_.clear();
}

HeaderField HeaderMap::field_at(std::size_t i) const noexcept {
    const auto& e = entries_[i];
    return {name_of(e), value_of(e)};
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const noexcept {
    for (const auto& e : entries_)
        if (util::ascii::iequals(name_of(e), name)) return value_of(e);
    return std::nullopt;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& e : entries_)
        if (util::ascii::iequals(name_of(e), name)) out.push_back(value_of(e));
    return out;
}

std::size_t HeaderMap::count(std::string_view name) const noexcept {
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(),
        [&](const Entry& e) { return util::ascii::iequals(name_of(e), name); }));
}

// Neither argument may view this head's own text, which is overwritten before the target is split.
void RequestHead::reset(std::string_view method, std::string_view target,
                        HttpVersion version) {
    headers_.clear();
    version_ = version;
    text_.clear();
    text_.append(method);
    text_.append(target);
    method_len_ = method.size();
    target_len_ = target.size();

    std::string_view pq;
    std::string_view authority;
    if (!target.empty() && target[0] == '/') {
        pq = target;
    } else if (target == "*") {
        pq = target;
    } else if (auto prefix = scheme_prefix(target); prefix != 0) {
        auto rest = target.substr(prefix);
        auto end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        pq = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    } else {
        // An empty or unrecognised target lands here too; an empty one gives an empty authority
        // and the path "/".
        authority = target;  // authority form (CONNECT)
    }

    // Stored after the target so that the head can be copied without dangling views.
    pq_off_ = text_.size();
    if (pq.empty() || pq[0] != '/') {
        if (pq != "*") text_.push_back('/');
    }
    text_.append(pq);
    // Measured from the stored text, since pq.size() would miss an added slash.
    pq_len_ = text_.size() - pq_off_;
    auth_off_ = text_.size();
    text_.append(authority);
    auth_len_ = authority.size();
}

}  // namespace corvane::engine
