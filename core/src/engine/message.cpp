/*
 * Checks header fields and keeps a response's fields as a list in the order they were added. Names
 * match without regard to ASCII case. append() lets a name repeat, whereas set() leaves exactly
 * one field of that name; both refuse an invalid pair before changing anything.
 */
#include "engine/message.hpp"

#include <algorithm>

namespace corvane::engine {
namespace {

constexpr std::size_t kMaxFieldBytes = 64 * 1024 - 1;

bool is_tchar(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    // The size test must come first, because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lx = (x >= 'A' && x <= 'Z') ? char(x + 32) : x;
               auto ly = (y >= 'A' && y <= 'Z') ? char(y + 32) : y;
               return lx == ly;
           });
}

}  // namespace

bool is_valid_field_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxFieldBytes) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_valid_field_value(std::string_view value) noexcept {
    if (value.size() > kMaxFieldBytes) return false;
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool Response::append(std::string name, std::string value) {
    if (!is_valid_field_name(name) || !is_valid_field_value(value)) return false;
    fields.push_back(Field{std::move(name), std::move(value)});
    return true;
}

// Gives the first match. The pointer refers into the list, so do not keep it across append(),
// set() or remove().
const std::string* Response::find(std::string_view name) const noexcept {
    for (const auto& f : fields)
        if (iequals(f.name, name)) return &f.value;
    return nullptr;
}

bool Response::set(std::string_view name, std::string value) {
    if (!is_valid_field_name(name) || !is_valid_field_value(value)) return false;
    // Drops each field of this name, and the new one goes to the end of the list. name must not
    // view a stored field, since it is read again after the removal.
    remove(name);
    fields.push_back(Field{std::string(name), std::move(value)});
    return true;
}

void Response::remove(std::string_view name) {
    std::erase_if(fields, [&](const Field& f) { return iequals(f.name, name); });
}

}  // namespace corvane::engine
