/*
 * Tests header names and values and keeps the accepted ones in a vector in order of arrival.
 * push_str runs both create functions; push then appends without a test of its own, because create
 * has already vetted what it is given. The lookups hand out pointers into the vector, so a later
 * push or removal can leave them dangling.
 */
#include "http/header_block.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace corvane::http {

std::string_view message(HeaderError e) noexcept {
    switch (e) {
        case HeaderError::InvalidName: return "invalid header name";
        case HeaderError::InvalidValue: return "invalid header value (contains CR/LF/NUL)";
        case HeaderError::NameTooLong: return "header name too long";
    }
    // Reached only when e holds a value outside the enumerators; the switch has no default.
    return "invalid header name";
}

std::string_view debug_name(HeaderError e) noexcept {
    switch (e) {
        case HeaderError::InvalidName: return "InvalidName";
        case HeaderError::InvalidValue: return "InvalidValue";
        case HeaderError::NameTooLong: return "NameTooLong";
    }
    return "InvalidName";
}

std::string DuplicateHeaderError::message() const {
    return fmt::format("header '{}' has {} values; use get_all() to access all", name, count);
}

namespace header_block {

bool is_valid_header_name(std::string_view text) noexcept { return util::ascii::all_token_chars(text); }

bool is_valid_header_value(std::string_view text) noexcept {
    // The length 3 is needed: a view built from the bare literal would end before the NUL, and NUL
    // bytes would then go unnoticed.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
           util::utf8::is_valid(text);
}

}  // namespace header_block

namespace {

// The name rules in their order: empty, then length (before the bytes), then bytes.
Result<void, HeaderError> check_name(std::string_view text) noexcept {
    // Needs its own test, because the byte test at the end accepts empty text.
    if (text.empty()) return err(HeaderError::InvalidName);
    // The limit is inclusive: 256 bytes pass and 257 do not.
    if (text.size() > header_block::kMaxNameBytes) return err(HeaderError::NameTooLong);
    if (!header_block::is_valid_header_name(text)) return err(HeaderError::InvalidName);
    return {};
}

}  // namespace

Result<HeaderName, HeaderError> HeaderName::create(std::string_view text) {
    if (auto ok = check_name(text); !ok) return err(ok.error());
    return HeaderName(std::string(text));
}

Result<HeaderValue, HeaderError> HeaderValue::create(std::string_view text) {
    if (!header_block::is_valid_header_value(text)) return err(HeaderError::InvalidValue);
    return HeaderValue(std::string(text));
}

Result<void, HeaderError> HeaderBlock::push_str(std::string_view name, std::string_view value) {
    // The name is judged first, so when both are bad the caller gets the name's error.
    auto n = HeaderName::create(name);
    if (!n) return err(n.error());
    auto v = HeaderValue::create(value);
    if (!v) return err(v.error());
    push(std::move(n).value(), std::move(v).value());
    return {};
}

void HeaderBlock::push(HeaderName name, HeaderValue value) {
    fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

std::vector<const HeaderValue*> HeaderBlock::get_all(std::string_view name) const {
    std::vector<const HeaderValue*> out;
    for (const auto& f : fields_)
        if (util::ascii::iequals(f.name.as_str(), name)) out.push_back(&f.value);
    return out;
}

const HeaderValue* HeaderBlock::get_first(std::string_view name) const noexcept {
    for (const auto& f : fields_)
        if (util::ascii::iequals(f.name.as_str(), name)) return &f.value;
    return nullptr;
}

Result<const HeaderValue*, DuplicateHeaderError> HeaderBlock::get_unique(
    std::string_view name) const {
    const HeaderValue* found = nullptr;
    std::size_t count = 0;
    for (const auto& f : fields_) {
        if (!util::ascii::iequals(f.name.as_str(), name)) continue;
        // Keeps the first match but goes on counting, since the error reports the full number:
        // three matching fields give count 3, not 2. With no match, found stays null and is
        // returned as a success.
        if (count++ == 0) found = &f.value;
    }
    if (count > 1) return err(DuplicateHeaderError{std::string(name), count});
    return found;
}

bool HeaderBlock::contains(std::string_view name) const noexcept {
    // Tests the pointer and not the text, so a field with an empty value counts as present.
    return get_first(name) != nullptr;
}

}  // namespace corvane::http
