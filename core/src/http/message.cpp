/*
 * Guards the field list of an engine response. append and set test name and value before they
 * touch the list, so the rules hold for fields added through them, not for direct pushes to the
 * public vector.
 */
#include "http/message.hpp"

#include "util/ascii.hpp"

namespace corvane::http::wire {
namespace {

// That is 65535 bytes, applied to name and value separately.
constexpr std::size_t kMaxFieldBytes = 64 * 1024 - 1;

}  // namespace

bool is_valid_field_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxFieldBytes) return false;
    return util::ascii::all_token_chars(name);
}

// Unlike header_block::is_valid_header_value this does not ask for UTF-8; an empty value passes.
bool is_valid_field_value(std::string_view value) noexcept {
    if (value.size() > kMaxFieldBytes) return false;
    // One pass (find_first_of searches its set once per byte); every response field
    // comes through here.
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool Response::append(std::string name, std::string value) {
    if (!is_valid_field_name(name) || !is_valid_field_value(value)) return false;
    fields.push_back(Field{std::move(name), std::move(value)});
    return true;
}

const std::string* Response::find(std::string_view name) const noexcept {
    for (const auto& f : fields)
        if (util::ascii::iequals(f.name, name)) return &f.value;
    return nullptr;
}

bool Response::set(std::string_view name, std::string value) {
    if (!is_valid_field_name(name) || !is_valid_field_value(value)) return false;
    // Runs after the checks, so a refused value leaves the old fields in place. name must not view
    // one of this response's own fields, whose text is destroyed here before the copy below.
    remove(name);
    fields.push_back(Field{std::string(name), std::move(value)});
    return true;
}

void Response::remove(std::string_view name) {
    std::erase_if(fields, [&](const Field& f) { return util::ascii::iequals(f.name, name); });
}

}  // namespace corvane::http::wire
