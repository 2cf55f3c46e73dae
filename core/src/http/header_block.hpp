#pragma once
// The header block: the one representation of header fields on both sides of the
// server. Fields stay exactly as added (order, duplicates, letter case of names);
// only lookups fold ASCII case. Lookups are linear scans: blocks are short.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/format.hpp"
#include "util/result.hpp"

namespace corvane::http {

enum class HeaderError : std::uint8_t {
    InvalidName,
    InvalidValue,
    NameTooLong,
};

// "invalid header name", "invalid header value (contains CR/LF/NUL)",
// "header name too long".
std::string_view message(HeaderError e) noexcept;
// "InvalidName", "InvalidValue", "NameTooLong".
std::string_view debug_name(HeaderError e) noexcept;

// A name that appears on two or more fields, asked for as unique.
struct DuplicateHeaderError {
    std::string name;   // as the caller asked for it, not folded
    std::size_t count;  // always 2 or more

    // "header '{name}' has {count} values; use get_all() to access all"
    std::string message() const;
    friend bool operator==(const DuplicateHeaderError&, const DuplicateHeaderError&) = default;
};

namespace header_block {
inline constexpr std::size_t kMaxNameBytes = 256;
// Whether every byte is a token character; true for the empty text (callers that
// need a name test its length themselves).
bool is_valid_header_name(std::string_view text) noexcept;
// Whether the value is text (UTF-8) without CR, LF or NUL.
bool is_valid_header_value(std::string_view text) noexcept;
}  // namespace header_block

class HeaderName {
public:
    // 1 to 256 token bytes, kept as given. An over-long name is NameTooLong
    // whatever its bytes.
    static Result<HeaderName, HeaderError> create(std::string_view text);

    const std::string& as_str() const noexcept { return text_; }
    std::string into_string() && noexcept { return std::move(text_); }

    friend bool operator==(const HeaderName&, const HeaderName&) = default;

private:
    explicit HeaderName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class HeaderValue {
public:
    // Any text without CR, LF or NUL; never trimmed or folded. The same test as
    // HeaderBlock::push_str.
    static Result<HeaderValue, HeaderError> create(std::string_view text);

    const std::string& as_str() const noexcept { return text_; }
    std::string into_string() && noexcept { return std::move(text_); }

    friend bool operator==(const HeaderValue&, const HeaderValue&) = default;

private:
    explicit HeaderValue(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct HeaderField {
    HeaderName name;
    HeaderValue value;
    friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

class HeaderBlock {
public:
    using const_iterator = std::vector<HeaderField>::const_iterator;

    // Tests the name as HeaderName::create, then the value; appends only when both
    // pass, so a refused field leaves the block unchanged.
    Result<void, HeaderError> push_str(std::string_view name, std::string_view value);
    void push(HeaderName name, HeaderValue value);

    // Lookups compare names ASCII case-insensitively; the asked name is never
    // validated (one that cannot be stored simply matches nothing).
    std::vector<const HeaderValue*> get_all(std::string_view name) const;
    // nullptr when no field matches.
    const HeaderValue* get_first(std::string_view name) const noexcept;
    // nullptr when none matches, the value when one does, an error for two or more.
    Result<const HeaderValue*, DuplicateHeaderError> get_unique(std::string_view name) const;
    bool contains(std::string_view name) const noexcept;

    // Removes every field for which `pred(const HeaderField&)` holds; the rest keep
    // their order. Returns how many were removed.
    template <class Pred>
    std::size_t remove_if(Pred pred) {
        return std::erase_if(fields_, pred);
    }

    std::size_t len() const noexcept { return fields_.size(); }
    bool is_empty() const noexcept { return fields_.empty(); }
    const std::vector<HeaderField>& fields() const noexcept { return fields_; }
    std::vector<HeaderField> into_fields() && noexcept { return std::move(fields_); }
    const_iterator begin() const noexcept { return fields_.begin(); }
    const_iterator end() const noexcept { return fields_.end(); }

    friend bool operator==(const HeaderBlock&, const HeaderBlock&) = default;

private:
    std::vector<HeaderField> fields_;
};

}  // namespace corvane::http

template <>
struct corvane::util::FormatAs<corvane::http::HeaderError> : corvane::util::FormatByMessage {};
template <>
struct corvane::util::FormatAs<corvane::http::HeaderName>
    : corvane::util::FormatBy<&corvane::http::HeaderName::as_str> {};
