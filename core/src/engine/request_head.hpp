#pragma once
// The parsed head of one request as the engine hands it to the per-request callback.
// Boost-free: the pipeline converts it into the protocol vocabulary without Asio.
//
// The engine reuses one head per connection, so a callback copies what it keeps past
// its own return.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::engine {

struct HeaderField {
    std::string_view name;   // lower case
    std::string_view value;  // raw bytes as received (surrounding whitespace removed)
};

// Request header fields: names in lower case, values as raw bytes. Iterates names in
// the order of their first appearance, the values of a repeated name together and in
// arrival order. Lookups compare names ASCII case-insensitively.
class HeaderMap {
    struct Entry {
        std::uint32_t name_off, name_len, value_off, value_len;
    };

public:
    class iterator {
    public:
        using value_type = HeaderField;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        HeaderField operator*() const noexcept { return map_->field_at(i_); }
        iterator& operator++() noexcept { ++i_; return *this; }
        iterator operator++(int) noexcept { auto t = *this; ++i_; return t; }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        friend class HeaderMap;
        iterator(const HeaderMap* m, std::size_t i) : map_(m), i_(i) {}
        const HeaderMap* map_ = nullptr;
        std::size_t i_ = 0;
    };

    // Appends a field; the name is stored in lower case.
    void append(std::string_view name, std::string_view value);
    // Forgets every field, keeping the storage for the next request.
    void clear() noexcept;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    iterator begin() const noexcept { return {this, 0}; }
    iterator end() const noexcept { return {this, entries_.size()}; }
    HeaderField field_at(std::size_t i) const noexcept;

    // First value of a name; empty when the name is absent.
    std::optional<std::string_view> first(std::string_view name) const noexcept;
    std::vector<std::string_view> all(std::string_view name) const;
    std::size_t count(std::string_view name) const noexcept;
    bool contains(std::string_view name) const noexcept { return count(name) != 0; }

private:
    std::string_view name_of(const Entry& e) const noexcept {
        return {arena_.data() + e.name_off, e.name_len};
    }
    std::string_view value_of(const Entry& e) const noexcept {
        return {arena_.data() + e.value_off, e.value_len};
    }

    std::string arena_;
    std::vector<Entry> entries_;
};

enum class HttpVersion : std::uint8_t { Http10 = 10, Http11 = 11 };

class RequestHead {
public:
    // The method exactly as received (a token).
    std::string_view method() const noexcept { return {text_.data(), method_len_}; }
    // The request-target exactly as received.
    std::string_view target() const noexcept {
        return {text_.data() + method_len_, target_len_};
    }
    // Path and query of the target: the target itself in origin form, the part after
    // the authority in absolute form ("/" when empty), "/" in authority form, "*" in
    // asterisk form.
    std::string_view path_and_query() const noexcept { return part(pq_off_, pq_len_); }
    // Authority of an absolute-form or authority-form target; empty otherwise.
    std::string_view authority() const noexcept { return part(auth_off_, auth_len_); }
    HttpVersion version() const noexcept { return version_; }
    const HeaderMap& headers() const noexcept { return headers_; }

    bool is_head() const noexcept { return method() == "HEAD"; }

    // Filled by the engine.
    void reset(std::string_view method, std::string_view target, HttpVersion version);
    HeaderMap& mutable_headers() noexcept { return headers_; }

private:
    std::string_view part(std::size_t off, std::size_t len) const noexcept {
        return {text_.data() + off, len};
    }

    std::string text_;  // method, target, path-and-query, authority
    std::size_t method_len_ = 0;
    std::size_t target_len_ = 0;
    std::size_t pq_off_ = 0, pq_len_ = 0;
    std::size_t auth_off_ = 0, auth_len_ = 0;
    HttpVersion version_ = HttpVersion::Http11;
    HeaderMap headers_;
};

}  // namespace corvane::engine
